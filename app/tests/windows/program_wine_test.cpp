// The program on Wine, in the test process (its framework, context, setup step and handlers, as
// murla.exe runs them) and as murla.exe itself: right Ctrl held on the X side, a tone played into
// the test microphone and captured through Wine's PulseAudio driver, the tray icon in Wine's
// notification area clicked with the mouse. The weightless test model recognises nothing, so a
// dictation goes through transcribing back to idle.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/app_config.hpp"
#include "lib/run.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/windows/utf16.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"
#include "state/status.hpp"
#include "tray/tray_icons.hpp"
#include "windows/backend.hpp"
#include "wine_session.hpp"

namespace murla::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::host_shell;

// A two-second tone in the host's folder of this test, made once.
std::string tone_file() {
  const std::string path = test::host_dir() + "/tone.wav";
  if (!test::fs::exists(test::host_dir_in_wine() / "tone.wav")) {
    (void)host_shell(fmt::format("sox -n -r 48000 -c 1 {} synth 2 sine 440 vol 0.6", path));
  }
  return path;
}

bool play_tone() { return host_shell(fmt::format("paplay --device=micfeed {}", tone_file())).has_value(); }

bool click(POINT at, int button) {
  return host_shell(fmt::format("xdotool mousemove {} {} sleep 0.2 click {}", at.x, at.y, button)).has_value();
}

// Types `keys` into the popup menu that another program has open, giving its X window the
// keyboard first (the test's own window holds it so that key presses reach Wine at all).
bool keys_to_open_menu(const std::string& keys) {
  HWND menu = nullptr;
  if (!eventually([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }, 10s)) {
    return false;
  }
  const auto x_window = reinterpret_cast<std::uintptr_t>(GetPropW(menu, L"__wine_x11_whole_window"));
  if (x_window == 0) return false;
  return host_shell(fmt::format("xdotool windowfocus {} sleep 0.2 key {}", x_window, keys)).has_value();
}

class DictationOnWine : public ::testing::Test {
protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
    if (GetEnvironmentVariableW(L"PULSE_SERVER", nullptr, 0) == 0) GTEST_SKIP() << "no PulseAudio to record from";
    if (!test::have_fixtures()) GTEST_SKIP() << "the whisper test models are missing from " << test::FIXTURES;
    if (!host_shell("command -v xdotool && command -v sox && command -v paplay")) {
      GTEST_SKIP() << "xdotool, sox or paplay is missing";
    }
    ASSERT_FALSE(tone_file().empty());
  }
};

// The monitor Wine reports for the point (0, 0), read here without the framework.
shell::Monitor primary_monitor_of_the_system() {
  HMONITOR handle = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(handle, &info);
  shell::Monitor m;
  m.x = info.rcMonitor.left;
  m.y = info.rcMonitor.top;
  m.width = static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
  m.height = static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
  UINT dpi_x = 96, dpi_y = 96;
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  if (auto get = reinterpret_cast<GetDpiForMonitorFn>(
          reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"shcore.dll"), "GetDpiForMonitor")))) {
    get(handle, 0, &dpi_x, &dpi_y);
  }
  m.scale_factor = dpi_x / 96.0;
  return m;
}

TEST_F(DictationOnWine, InTheTestProcessTheTrayAndOverlayFollowAndPauseStopsAPress) {
  test::prepare_data_folder(true);
  test::FocusWindow focus;
  ASSERT_TRUE(focus.ready()) << "keys from the X side never reached Wine";

  std::mutex seen_mutex;
  std::vector<std::string> seen;  // statuses since the scenario began
  auto statuses = [&] {
    std::lock_guard lock(seen_mutex);
    return seen;
  };
  auto saw = [&](const std::string& json) {
    auto s = statuses();
    return std::find(s.begin(), s.end(), json) != s.end();
  };

  auto scenario = [&](const shell::AppHandle& app) {
    auto state = app.try_state<AppState>();
    ASSERT_TRUE(state);
    app.listen("status", [&](const std::string& payload) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(payload);
    });
    ASSERT_TRUE(eventually([&] { return current_status(*state).kind == Status::Kind::Idle; }, 120s))
        << serialize_status(current_status(*state));
    auto tray = state->tray_copy();
    ASSERT_TRUE(tray.has_value());
    // The status is stored before the tray hears of it.
    EXPECT_TRUE(eventually([&] { return tray->icon.tooltip().value_or("") == "Murla: Klar"; }));
    EXPECT_EQ(tray->status_item.text().value_or(""), "Klar");
    EXPECT_EQ(tray->pause_item.text().value_or(""), "Pause lytting");
    EXPECT_TRUE(tray->pause_item.enabled().value_or(false));
    EXPECT_EQ(tray->icon.image().value().rgba, shell::Image::from_png(TRAY_ICON_IDLE)->rgba);

    // The main window's close button hides it; it stays for the tray to show again.
    HWND main = nullptr;
    (void)app.run_on_loop([&] { main = app.get_window("main")->impl()->hwnd; });
    ASSERT_TRUE(app.get_window("main")->show().has_value());
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); }, 5s));
    EXPECT_TRUE(IsWindow(main));
    ASSERT_TRUE(focus.refocus());

    // A dictation: right Ctrl held while the tone plays.
    ASSERT_TRUE(host_shell("xdotool keydown 105"));
    ASSERT_TRUE(eventually([&] { return saw(R"({"kind":"recording"})"); }, 10s)) << fmt::format("{}", statuses());
    HWND overlay = nullptr;
    (void)app.run_on_loop([&] { overlay = app.get_window("overlay")->impl()->hwnd; });
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(overlay) != FALSE; }));
    RECT rect{};
    GetWindowRect(overlay, &rect);
    const shell::Position want = overlay_position(
        primary_monitor_of_the_system(),
        shell::Size{static_cast<std::uint32_t>(rect.right - rect.left), static_cast<std::uint32_t>(rect.bottom - rect.top)});
    EXPECT_EQ(rect.left, want.x);
    EXPECT_EQ(rect.top, want.y);
    EXPECT_EQ(GetForegroundWindow(), focus.hwnd()) << "the overlay took the focus";
    EXPECT_EQ(tray->icon.tooltip().value_or(""), "Murla: Lytter");
    EXPECT_EQ(tray->icon.image().value().rgba, shell::Image::from_png(TRAY_ICON_RECORDING)->rgba);
    EXPECT_FALSE(tray->pause_item.enabled().value_or(true));
    EXPECT_TRUE(play_tone());
    ASSERT_TRUE(host_shell("xdotool keyup 105"));
    ASSERT_TRUE(eventually(
        [&] {
          auto s = statuses();
          return saw(R"({"kind":"transcribing"})") && !s.empty() && s.back() == R"({"kind":"idle"})";
        },
        60s))
        << fmt::format("{}", statuses());
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(overlay); }, 5s));

    // Pause from the tray menu: a right click on the icon in Wine's notification area, then a
    // click on the pause item.
    auto icon = test::first_tray_icon();
    ASSERT_TRUE(icon.has_value()) << "Wine shows no notification area";
    HMENU menu = nullptr;
    (void)app.run_on_loop([&] { menu = tray->icon.impl()->menu; });
    auto choose_pause_item = [&](int button) {
      ASSERT_TRUE(click(*icon, button));
      ASSERT_TRUE(eventually([&] { return tray->icon.menu_open().value_or(false); }, 10s)) << "the menu did not open";
      RECT item{};
      ASSERT_TRUE(GetMenuItemRect(nullptr, menu, 1, &item));
      ASSERT_TRUE(click(POINT{(item.left + item.right) / 2, (item.top + item.bottom) / 2}, 1));
    };
    choose_pause_item(3);
    ASSERT_TRUE(eventually([&] { return current_status(*state).kind == Status::Kind::Paused; }, 10s));
    EXPECT_EQ(tray->icon.tooltip().value_or(""), "Murla: Pause");
    EXPECT_EQ(tray->pause_item.text().value_or(""), "Fortsett");
    EXPECT_TRUE(tray->pause_item.enabled().value_or(false));

    // While paused a press does nothing.
    ASSERT_TRUE(focus.refocus());
    const std::size_t before = statuses().size();
    ASSERT_TRUE(host_shell("xdotool keydown 105"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(host_shell("xdotool keyup 105"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(statuses().size(), before) << fmt::format("{}", statuses());
    EXPECT_EQ(current_status(*state).kind, Status::Kind::Paused);

    // And the same item resumes; the menu opens on a left click too.
    choose_pause_item(1);
    ASSERT_TRUE(eventually([&] { return current_status(*state).kind == Status::Kind::Idle; }, 10s));
    EXPECT_EQ(tray->pause_item.text().value_or(""), "Pause lytting");
  };

  shell::Builder builder = program_builder();
  builder.setup([&](const shell::AppHandle& app) -> Result<void> {
    auto done = setup(app);
    if (done) {
      std::thread([app, &scenario] {
        scenario(app);
        app.exit(0);
      }).detach();
    }
    return done;
  });
  auto application = builder.build(build_context());
  ASSERT_TRUE(application.has_value());
  EXPECT_EQ(application->run(on_run_event), 0);
}

TEST(MurlaExe, HasItsIconAndVersionInformation) {
  const std::wstring program = test::fs::path(MURLA_PROGRAM).make_preferred().wstring();
  EXPECT_EQ(ExtractIconExW(program.c_str(), -1, nullptr, nullptr, 0), 1u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::byte> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  auto text = [&](const wchar_t* name) -> std::string {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\041404B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
    return windows::to_utf8(value);
  };
  EXPECT_EQ(text(L"ProductName"), "Murla");
  EXPECT_EQ(text(L"ProductVersion"), std::string(VERSION));
  EXPECT_EQ(text(L"FileVersion"), std::string(VERSION));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const SemVer v = parsed_version();
  EXPECT_EQ(fixed->dwProductVersionMS, (v.major << 16) | v.minor);
  EXPECT_EQ(fixed->dwProductVersionLS, v.patch << 16);
}

// murla.exe with its log on a file: MURLA_LOG shows each status at debug level.
class Program {
public:
  explicit Program(const test::fs::path& log) : log_(log) {
    SetEnvironmentVariableW(L"MURLA_LOG", L"info,murla_lib::state=debug");
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE out = CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::wstring command_line = L"\"" + test::fs::path(MURLA_PROGRAM).make_preferred().wstring() + L"\"";
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process_)) {
      process_ = {};
    }
    CloseHandle(out);
    if (process_.hThread) CloseHandle(process_.hThread);
  }
  ~Program() {
    if (process_.hProcess) {
      if (running()) TerminateProcess(process_.hProcess, 1);
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hProcess);
    }
  }
  bool started() const { return process_.hProcess != nullptr; }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  std::optional<DWORD> exit_code() const {
    DWORD code = 0;
    if (running() || !GetExitCodeProcess(process_.hProcess, &code)) return std::nullopt;
    return code;
  }
  std::string log() const { return read_file(log_).value_or(""); }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    const std::string text = log();
    const std::string marker = "status {";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      std::size_t end = text.find_first_of("\r\n", at);
      out.push_back(text.substr(at + 7, end - at - 7));
    }
    return out;
  }
  bool saw(const std::string& json, std::size_t from = 0) const {
    auto s = statuses();
    return std::find(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())), s.end(), json) != s.end();
  }

private:
  test::fs::path log_;
  PROCESS_INFORMATION process_{};
};

TEST_F(DictationOnWine, MurlaExeDictatesPausesFromItsTrayAndQuits) {
  test::prepare_data_folder(true);
  test::FocusWindow focus;
  ASSERT_TRUE(focus.ready()) << "keys from the X side never reached Wine";
  const test::fs::path log = test::host_dir_in_wine() / "murla.log";
  Program program(log);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"idle"})"); }, 120s)) << program.log();

  // Started without a WebView2 runtime: said once, and nothing else went wrong.
  const std::string text = program.log();
  std::size_t warnings = 0;
  for (std::size_t at = text.find("WebView2 runtime is not available"); at != std::string::npos;
       at = text.find("WebView2 runtime is not available", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
  EXPECT_EQ(text.find(" error "), std::string::npos) << text;

  // Hold, a tone, release.
  ASSERT_TRUE(host_shell("xdotool keydown 105"));
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"recording"})"); }, 10s)) << program.log();
  EXPECT_TRUE(play_tone());
  ASSERT_TRUE(host_shell("xdotool keyup 105"));
  ASSERT_TRUE(eventually(
      [&] {
        auto s = program.statuses();
        return program.saw(R"({"kind":"transcribing"})") && s.back() == R"({"kind":"idle"})";
      },
      60s))
      << program.log();
  auto s = program.statuses();
  auto recording = std::find(s.begin(), s.end(), R"({"kind":"recording"})");
  ASSERT_NE(recording, s.end());
  EXPECT_EQ(*(recording + 1), R"({"kind":"transcribing"})");

  // Pause from its tray menu, chosen with the keyboard: the status item, then the pause item.
  auto icon = test::first_tray_icon();
  ASSERT_TRUE(icon.has_value()) << "Wine shows no notification area";
  ASSERT_TRUE(click(*icon, 3));
  ASSERT_TRUE(keys_to_open_menu("Down Down Return"));
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"paused"})"); }, 10s)) << program.log();

  ASSERT_TRUE(focus.refocus());
  const std::size_t paused_at = program.statuses().size();
  ASSERT_TRUE(host_shell("xdotool keydown 105"));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(host_shell("xdotool keyup 105"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(program.saw(R"({"kind":"recording"})", paused_at)) << program.log();
  EXPECT_EQ(program.statuses().back(), R"({"kind":"paused"})");

  // Quit, the menu's last item, ends the program with code 0.
  ASSERT_TRUE(click(*icon, 3));
  ASSERT_TRUE(keys_to_open_menu("Down Down Down Down Down Return"));
  ASSERT_TRUE(eventually([&] { return !program.running(); }, 15s)) << program.log();
  EXPECT_EQ(program.exit_code(), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace murla::app
