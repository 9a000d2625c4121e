#include "wine_session.hpp"

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "murla/core/fs.hpp"
#include "murla/core/models/catalogue.hpp"
#include "murla/core/windows/utf16.hpp"
#include "murla/platform/data_folder.hpp"
#include "support/padded_model.hpp"

namespace murla::app::test {

bool have_fixtures() {
  return fs::exists(FIXTURES / "whisper" / "for-tests-ggml-tiny.bin") &&
         fs::exists(FIXTURES / "whisper" / "for-tests-silero-v6.2.0-ggml.bin");
}

fs::path prepare_data_folder(bool onboarded) {
  const fs::path folder = platform::data_folder().value();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder / "models");
  write_padded_model(FIXTURES / "whisper" / "for-tests-ggml-tiny.bin",
                     folder / "models" / models::WHISPER_SMALL.file_name, models::WHISPER_SMALL.size);
  fs::copy_file(FIXTURES / "whisper" / "for-tests-silero-v6.2.0-ggml.bin",
                folder / "models" / models::VAD_MODEL.file_name, fs::copy_options::overwrite_existing);
  std::ofstream(folder / "settings.json")
      << R"({"model":"small","formatter":"rules","play_sounds":false,"paste_enabled":false,"onboarded":)"
      << (onboarded ? "true" : "false") << "}";
  return folder;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Wine hands out the same process ids again from one run to the next: named by the id alone, an
// earlier process's folder would answer this one's commands with its own old outputs.
std::string host_dir() {
  static const std::string dir = fmt::format("/tmp/murla-wine-app-{}-{}", GetCurrentProcessId(),
                                             std::chrono::system_clock::now().time_since_epoch().count());
  return dir;
}
fs::path host_dir_in_wine() { return fs::path("Z:" + host_dir()); }

std::optional<std::string> host_shell(const std::string& script) {
  static std::atomic<int> n{0};
  fs::create_directories(host_dir_in_wine());
  const std::string name = fmt::format("cmd{}", n++);
  const std::string out = host_dir() + "/" + name + ".out", status = host_dir() + "/" + name + ".status";
  // The status file appears whole: written aside, then renamed.
  std::ofstream(host_dir_in_wine() / (name + ".sh"), std::ios::binary)
      << "(" << script << ") >" << out << " 2>&1\necho $? >" << status << ".tmp\nmv " << status << ".tmp " << status
      << "\n";
  std::wstring command_line = windows::to_utf16(fmt::format("/bin/sh {}/{}.sh", host_dir(), name));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return std::nullopt;
  }
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  // Wine gives no handle on a Unix child: its status file says when it is done.
  const fs::path status_file = host_dir_in_wine() / (name + ".status");
  if (!eventually([&] { return fs::exists(status_file); }, std::chrono::seconds(60))) return std::nullopt;
  if (read_file(status_file).value_or("") != "0\n") return std::nullopt;
  return read_file(host_dir_in_wine() / (name + ".out")).value_or("");
}

namespace {

std::atomic<bool> focus_key_seen{false};

LRESULT CALLBACK focus_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_KEYUP && w == 'A') focus_key_seen = true;
  // A lone Alt would otherwise open the (absent) menu and hold the message loop.
  if (message == WM_SYSCOMMAND && (w & 0xFFF0) == SC_KEYMENU) return 0;
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

}  // namespace

FocusWindow::FocusWindow() {
  // A promise rather than std::latch: this toolchain's latch can miss its wake-up.
  std::promise<void> made;
  thread_ = std::thread([this, &made] {
    WNDCLASSW cls{};
    cls.lpfnWndProc = focus_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"MurlaTestFocus";
    RegisterClassW(&cls);
    hwnd_ = CreateWindowExW(0, cls.lpszClassName, L"Another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 300,
                            400, 300, nullptr, nullptr, cls.hInstance, nullptr);
    SetForegroundWindow(hwnd_);
    made.set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  made.get_future().wait();
  ready_ = refocus();
}

bool FocusWindow::refocus() {
  focus_key_seen = false;
  SetForegroundWindow(hwnd_);
  // The X side too: after another program's menu had the keyboard, X may have given it to no one.
  if (const auto x_window = reinterpret_cast<std::uintptr_t>(GetPropW(hwnd_, L"__wine_x11_whole_window"))) {
    (void)host_shell(fmt::format("xdotool windowfocus {}", x_window));
  }
  // Without a window manager the X focus follows Wine's own requests with some delay: type 'a'
  // until one arrives.
  for (int attempt = 0; attempt < 20 && !focus_key_seen; ++attempt) {
    if (!host_shell("xdotool key 38")) break;
    eventually([] { return focus_key_seen.load(); }, std::chrono::milliseconds(500));
  }
  return focus_key_seen;
}

FocusWindow::~FocusWindow() {
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

std::optional<POINT> first_tray_icon() {
  HWND tray = FindWindowW(nullptr, L"Wine System Tray");
  RECT rect{};
  if (!tray || !IsWindowVisible(tray) || !GetWindowRect(tray, &rect)) return std::nullopt;
  // Icons stand in a row from the left, each as wide as the window is high.
  const LONG size = rect.bottom - rect.top;
  return POINT{rect.left + size / 2, rect.top + size / 2};
}

}  // namespace murla::app::test
