// The claim on Windows: a named mutex in the session's namespace whose name is made from the
// data folder, owned by the claiming thread for the life of the process (the system lets go of
// it when the process ends, however it ends), and a message-only window of a class of ours
// titled with the same name, on a thread of its own, which takes show requests as WM_COPYDATA.
// The later start lets the holder take the foreground before it asks.
#include "murla/platform/single_instance.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "murla/core/error.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/core/windows/utf16.hpp"

namespace murla::platform {

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* WINDOW_CLASS = L"MurlaInstance";
constexpr ULONG_PTR SHOW_REQUEST = 0x4d75726c;  // "Murl"

std::string last_error_text() {
  return os_error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// The same folder gives the same name however its path was spelled (case, separators).
std::wstring claim_name(const fs::path& data_folder) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(data_folder, ec);
  if (ec) full = fs::absolute(data_folder, ec);
  std::wstring text = full.make_preferred().wstring();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  // FNV-1a over the UTF-16 units.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (wchar_t c : text) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 0x100000001b3ull;
  }
  return fmt::format(L"no.vorn.murla-{:016x}", hash);
}

struct Listener {
  ShowRequest on_show;
};

LRESULT CALLBACK listener_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    auto* listener = reinterpret_cast<Listener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (listener && data && data->dwData == SHOW_REQUEST) {
      std::string id(static_cast<const char*>(data->lpData), data->lpData ? data->cbData : 0);
      return listener->on_show(id) ? TRUE : FALSE;
    }
    return FALSE;
  }
  (void)wparam;
  return DefWindowProcW(window, message, wparam, lparam);
}

// The holder's message-only window and its loop; runs for the rest of the process.
void serve(std::wstring title, std::shared_ptr<Listener> listener, std::shared_ptr<std::atomic<int>> ready) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = listener_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = WINDOW_CLASS;
  RegisterClassExW(&cls);
  HWND window = CreateWindowExW(0, WINDOW_CLASS, title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  if (!window) {
    ready->store(-1);
    ready->notify_all();
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(listener.get()));
  ready->store(1);
  ready->notify_all();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

// True once the holder answered that its window was shown.
bool ask_holder_to_show(const std::wstring& title, const std::string& startup_id) {
  const auto end = std::chrono::steady_clock::now() + SHOW_ANSWER_WAIT;
  for (;;) {
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, WINDOW_CLASS, title.c_str())) {
      DWORD pid = 0;
      GetWindowThreadProcessId(window, &pid);
      // This start came from the user; the holder may take the foreground for its window.
      if (pid) AllowSetForegroundWindow(pid);
      COPYDATASTRUCT data{SHOW_REQUEST, static_cast<DWORD>(startup_id.size()),
                          const_cast<char*>(startup_id.data())};
      DWORD_PTR answer = 0;
      const UINT wait = static_cast<UINT>(std::chrono::milliseconds(SHOW_ANSWER_WAIT).count());
      // The holder takes its time to show the window (it waits for its event loop), during
      // which its listener takes no messages: that is no hang.
      return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, wait,
                                 &answer) != 0 &&
             answer == TRUE;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

InstanceClaim claim_instance(const fs::path& data_folder, const std::string& startup_id, ShowRequest on_show) {
  using Kind = InstanceClaim::Kind;
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return {Kind::Unchecked, os_error_text(ec)};
  const std::wstring name = claim_name(data_folder);
  // Owned and never closed: the system lets go of it when the process ends, however it ends.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (L"Local\\" + name).c_str());
  if (!mutex) return {Kind::Unchecked, last_error_text()};
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    auto taken = [](DWORD waited) { return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED; };
    // Still open elsewhere (another later start) after its holder has ended: it is free.
    if (!taken(WaitForSingleObject(mutex, 0))) {
      if (ask_holder_to_show(name, startup_id)) {
        CloseHandle(mutex);
        return {Kind::Shown, {}};
      }
      // The running copy may be on its way out: the mutex is free once its process has ended.
      auto log = log::get("murla_platform::instance");
      log->info("the running copy did not show its window; waiting up to {} s for it to end", TAKE_OVER_WAIT.count());
      const auto wait = static_cast<DWORD>(std::chrono::milliseconds(TAKE_OVER_WAIT).count());
      if (!taken(WaitForSingleObject(mutex, wait))) {
        CloseHandle(mutex);
        return {Kind::NoAnswer, {}};
      }
      log->info("the copy that was running has ended; this start goes on in its place");
    }
  }
  auto listener = std::make_shared<Listener>(Listener{std::move(on_show)});
  auto ready = std::make_shared<std::atomic<int>>(0);
  spawn_detached("murla-instance", "failed to spawn thread", [name, listener, ready] { serve(name, listener, ready); });
  ready->wait(0);
  if (ready->load() < 0) return {Kind::First, "the window for show requests could not be made"};
  return {Kind::First, {}};
}

}  // namespace murla::platform
