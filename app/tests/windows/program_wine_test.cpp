// The program on Wine, in the test process (its framework, context, setup step and handlers, as
// murla.exe runs them) and as murla.exe itself: right Ctrl held on the X side, a tone played into
// the test microphone and captured through Wine's PulseAudio driver, the tray icon in Wine's
// notification area clicked with the mouse. The weightless test model recognises nothing, so a
// dictation goes through transcribing back to idle.
#include <windows.h>

#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/app_config.hpp"
#include "lib/run.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "murla/core/windows/utf16.hpp"
#include "standin_runtime.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"
#include "state/status.hpp"
#include "support/heard_audio.hpp"
#include "tray/tray_icons.hpp"
#include "windows/backend.hpp"
#include "window_description.hpp"
#include "wine_session.hpp"

namespace murla::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::host_shell;
using shell::testing::describe_window;

// A two-second tone in the host's folder of this test, made once.
std::string tone_file() {
  const std::string path = test::host_dir() + "/tone.wav";
  if (!test::fs::exists(test::host_dir_in_wine() / "tone.wav")) {
    (void)host_shell(fmt::format("sox -n -r 48000 -c 1 {} synth 2 sine 440 vol 0.6", path));
  }
  return path;
}

// A spoken sentence in the host's folder of this test, made once.
std::string sentence_file() {
  const std::string path = test::host_dir() + "/sentence.wav";
  if (!test::fs::exists(test::host_dir_in_wine() / "sentence.wav")) {
    (void)host_shell(fmt::format("espeak-ng -v nb -s 140 -w {} 'Hei, dette er en prøve av diktering på norsk.'", path));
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
    if (!host_shell("command -v xdotool && command -v sox && command -v paplay && command -v espeak-ng")) {
      GTEST_SKIP() << "xdotool, sox, paplay or espeak-ng is missing";
    }
    ASSERT_FALSE(tone_file().empty());
    // No WebView2 runtime unless a test installs one.
    shell::testing::StandInRuntime::unregister_all();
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

// Runs the program's framework in this process as murla.exe does, with `scenario` on a thread of
// its own once the setup step has finished; the program then ends. Its exit code.
int run_in_this_process(const std::function<void(const shell::AppHandle&)>& scenario) {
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
  if (!application) return -1000;
  return application->run(on_run_event);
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
    // The status is stored before the tray hears of it, and the tray's parts change one after
    // another, the pause item last: wait for all of them.
    auto tray_shows = [&](const std::string& label, const std::string& pause_text, bool pause_enabled) {
      return eventually(
          [&] {
            return tray->icon.tooltip().value_or("") == "Murla: " + label &&
                   tray->pause_item.text().value_or("") == pause_text &&
                   tray->pause_item.enabled().value_or(!pause_enabled) == pause_enabled;
          },
          10s);
    };
    EXPECT_TRUE(tray_shows("Klar", "Pause lytting", true));
    EXPECT_EQ(tray->status_item.text().value_or(""), "Klar");
    EXPECT_EQ(tray->icon.image().value().rgba, shell::Image::from_png(TRAY_ICON_IDLE)->rgba);

    // The main window's close button hides it; it stays for the tray to show again.
    HWND main = nullptr;
    (void)app.run_on_loop([&] { main = app.get_window("main")->impl()->hwnd; });
    ASSERT_TRUE(app.get_window("main")->show().has_value());
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); }, 5s));
    EXPECT_TRUE(IsWindow(main));
    ASSERT_TRUE(focus.refocus()) << "the foreground is " << describe_window(GetForegroundWindow());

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
    // Wine's X side may give the overlay the input focus once it maps; the overlay hands it back
    // (a posted message, ahead of any key), so the other window is in front again shortly.
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == focus.hwnd(); }, 5s))
        << "the foreground is " << describe_window(GetForegroundWindow()) << "; the overlay is "
        << describe_window(overlay) << ", the main window " << describe_window(main);
    EXPECT_TRUE(tray_shows("Lytter", "Pause lytting", false));
    EXPECT_EQ(tray->icon.image().value().rgba, shell::Image::from_png(TRAY_ICON_RECORDING)->rgba);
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
    EXPECT_TRUE(tray_shows("Pause", "Fortsett", true));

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
    EXPECT_TRUE(tray_shows("Klar", "Pause lytting", true));
  };

  EXPECT_EQ(run_in_this_process(scenario), 0);
}

// What the recogniser gets is what the microphone heard while the key was held, for each format a
// microphone comes in, each in a process of its own: Wine reads the sound devices once.
class DictationFormatsOnWine : public DictationOnWine, public ::testing::WithParamInterface<test::MicrophoneFormat> {};

// The key moved on the X side; when, on the host's clock.
std::optional<double> key(const char* how) {
  const auto done = host_shell(fmt::format("xdotool {} 105 && date +%s.%N", how));
  if (!done) return std::nullopt;
  return std::stod(*done);
}

TEST_P(DictationFormatsOnWine, TheRecogniserGetsWhatTheMicrophoneHeard) {
  const test::MicrophoneFormat& format = GetParam();
  test::prepare_data_folder(true);
  auto module = host_shell(test::add_microphone_script(format));
  ASSERT_TRUE(module.has_value()) << "the source could not be made";
  struct Remove {
    std::string module;
    ~Remove() { (void)host_shell(test::remove_microphone_script(module)); }
  } remove{module->substr(0, module->find('\n'))};
  ASSERT_TRUE(host_shell(test::make_sound_script(test::host_dir()))) << "espeak-ng or sox failed";
  const auto sound = test::read_sound(test::host_dir_in_wine());
  ASSERT_TRUE(sound.has_value());
  test::FocusWindow focus;
  ASSERT_TRUE(focus.ready()) << "keys from the X side never reached Wine";

  log::set_filter("info,murla_core::audio=debug");
  log::Capture lines;
  auto listener = std::make_shared<test::ListeningTranscriber>();
  std::optional<test::Hold> hold;
  std::optional<std::vector<float>> heard;
  EXPECT_EQ(run_in_this_process([&](const shell::AppHandle& app) {
              auto state = app.try_state<AppState>();
              ASSERT_TRUE(state);
              ASSERT_TRUE(eventually([&] { return current_status(*state).kind == Status::Kind::Idle; }, 120s));
              {
                std::unique_lock lock(state->transcriber_lock);
                state->transcriber = listener;
              }
              hold = test::hold_while_playing(
                  *sound, [] { return host_shell(fmt::format("paplay --device=micfeed {}/sound.wav", test::host_dir())).has_value(); },
                  [] { return key("keydown"); }, [] { return key("keyup"); });
              heard = listener->heard(0, 60s);
              EXPECT_TRUE(eventually([&] { return current_status(*state).kind == Status::Kind::Idle; }));
            }),
            0);
  ASSERT_TRUE(hold.has_value()) << "the sound never reached the microphone";
  ASSERT_TRUE(heard.has_value()) << "nothing reached the recogniser";
  // The test's own capture and the program's both recorded in the microphone's own format.
  const auto opened = test::opened_captures(lines.lines());
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& o : opened) EXPECT_THAT(o.format, ::testing::EndsWith(fmt::format("{} Hz, {} channels", format.rate, format.channels)));
  test::expect_heard_as_played(test::hear(*heard, *sound, *hold), *hold, opened.back().seconds);
}

INSTANTIATE_TEST_SUITE_P(Microphones, DictationFormatsOnWine, ::testing::ValuesIn(test::MICROPHONE_FORMATS),
                         [](const auto& info) { return std::string(info.param.name); });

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

// The visible top-level window "Murla" as wide as the main window, if one is there.
HWND shown_main_window() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        wchar_t title[16] = {};
        RECT rect{};
        if (IsWindowVisible(window) && GetWindowTextW(window, title, 16) && std::wstring(title) == L"Murla" &&
            GetWindowRect(window, &rect) && rect.right - rect.left >= 400) {
          reinterpret_cast<Search*>(data)->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// murla.exe with its log on a file: MURLA_LOG shows each status and what the speech detector found
// at debug level.
class Program {
public:
  explicit Program(const test::fs::path& log) : log_(log) {
    SetEnvironmentVariableW(L"MURLA_LOG", L"info,murla_lib::state=debug,murla_engine::whisper=debug");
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
  DWORD id() const { return process_.dwProcessId; }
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
  // `use_gpu` is on (the default), and murla-vulkan.dll lies beside murla.exe, but Wine here has
  // no Vulkan device the backend would use: the speech model is on the processor, said once.
  const std::string on_processor = "speech model on the processor: ";
  EXPECT_NE(text.find(on_processor), std::string::npos) << text;
  EXPECT_EQ(text.find(on_processor), text.rfind(on_processor)) << text;

  // A second start shows the running copy's main window and ends with 0; the first goes on.
  {
    Program second(test::host_dir_in_wine() / "murla-second.log");
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(eventually([&] { return !second.running(); }, 30s)) << second.log();
    EXPECT_EQ(second.exit_code(), std::optional<DWORD>(0)) << second.log();
  }
  EXPECT_TRUE(eventually([] { return shown_main_window() != nullptr; }, 10s));
  // Closing hides it; the program in front of it may then have the keyboard again (Wine keeps it
  // from a window of another process while this one is up).
  if (HWND window = shown_main_window()) PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([] { return shown_main_window() == nullptr; }, 10s));
  ASSERT_TRUE(focus.refocus());

  // Hold, a sentence, release: speech, found by the voice-activity model as murla.exe runs it.
  ASSERT_TRUE(host_shell("xdotool keydown 105"));
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"recording"})"); }, 10s)) << program.log();
  EXPECT_TRUE(host_shell(fmt::format("paplay --device=micfeed {}", sentence_file())));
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
  auto found = test::speech_detections(program.log());
  ASSERT_EQ(found.size(), 1u) << program.log();
  EXPECT_GE(found[0].segments, 1) << program.log();
  EXPECT_GT(found[0].speech_seconds, 1.0) << program.log();

  // Held in silence: no speech.
  const std::size_t held_at = program.statuses().size();
  ASSERT_TRUE(host_shell("xdotool keydown 105"));
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"recording"})", held_at); }, 10s)) << program.log();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(host_shell("xdotool keyup 105"));
  ASSERT_TRUE(eventually(
      [&] { return test::speech_detections(program.log()).size() == 2 && program.statuses().back() == R"({"kind":"idle"})"; },
      60s))
      << program.log();
  found = test::speech_detections(program.log());
  EXPECT_EQ(found[1].segments, 0) << program.log();
  EXPECT_GT(found[1].seconds, 0.9) << program.log();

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

// murla.exe's two windows; the overlay is the one never activated.
struct ProgramWindows {
  HWND main = nullptr;
  HWND overlay = nullptr;
};

ProgramWindows program_windows(DWORD process) {
  ProgramWindows found;
  struct Search {
    DWORD process;
    ProgramWindows* found;
  } search{process, &found};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (owner != s->process || std::wstring(name) != L"MurlaWindow") return TRUE;
        (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE ? s->found->overlay : s->found->main) = hwnd;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return found;
}

// The last IsVisible the view of `hwnd` was given, or -1.
int view_visible(const shell::testing::StandInRuntime& runtime, HWND hwnd) {
  int last = -1;
  for (const auto& line : shell::testing::calls_of(runtime.calls(), hwnd)) {
    if (line.starts_with("IsVisible ")) last = std::stoi(line.substr(10));
  }
  return last;
}

TEST_F(DictationOnWine, MurlaExeShowsItsPagesThroughTheInstalledRuntime) {
  using shell::testing::StandInRuntime;
  StandInRuntime runtime(StandInRuntime::Scope::Machine, "120.0.2210.91");
  // A new user: the main window opens at start.
  test::prepare_data_folder(false);
  test::FocusWindow focus;
  ASSERT_TRUE(focus.ready()) << "keys from the X side never reached Wine";
  Program program(test::host_dir_in_wine() / "murla-webview.log");
  ASSERT_TRUE(program.started());
  ProgramWindows windows;
  ASSERT_TRUE(eventually(
      [&] {
        windows = program_windows(program.id());
        return windows.main && windows.overlay;
      },
      30s));
  auto all_calls = [&] { return fmt::format("{}", fmt::join(runtime.calls(), "\n")); };
  auto served = [&](HWND hwnd) {
    for (const auto& line : shell::testing::calls_of(runtime.calls(), hwnd)) {
      if (line.starts_with("response for https://murla.localhost/index.html: 200, ")) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return served(windows.main) && served(windows.overlay); }, 60s))
      << all_calls() << "\n" << program.log();
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"idle"})"); }, 120s)) << program.log();

  // No loader beside the program: the installed runtime's own entry point, with the profile in the
  // user's local data.
  const auto calls = runtime.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls[0].starts_with("environment through the runtime's entry point: check 1, kind 0, profile ")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("\\AppData\\Local\\no.vorn.murla\\EBWebView, options none")) << calls[0];
  for (HWND hwnd : {windows.main, windows.overlay}) {
    const auto mine = shell::testing::calls_of(calls, hwnd);
    for (const char* line : {"Settings.AreDefaultContextMenusEnabled 0", "Settings.AreBrowserAcceleratorKeysEnabled 0",
                             "Settings.IsStatusBarEnabled 0", "AddWebResourceRequestedFilter https://murla.localhost/* 0",
                             "Navigate https://murla.localhost/index.html"}) {
      EXPECT_NE(std::find(mine.begin(), mine.end(), line), mine.end()) << line << "\n" << all_calls();
    }
  }
  EXPECT_EQ(all_calls().find("unexpected call"), std::string::npos) << all_calls();
  EXPECT_EQ(all_calls().find("denies its interface"), std::string::npos) << all_calls();
  EXPECT_EQ(program.log().find("WebView2 runtime is not available"), std::string::npos) << program.log();
  EXPECT_EQ(view_visible(runtime, windows.main), 1);
  EXPECT_EQ(view_visible(runtime, windows.overlay), 0);

  // The close button hides the main window and its view.
  PostMessageW(windows.main, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(windows.main) && view_visible(runtime, windows.main) == 0; }, 5s))
      << all_calls();

  // A dictation shows the overlay and its view while another program has the focus, which it keeps.
  ASSERT_TRUE(focus.refocus());
  const std::size_t before = program.statuses().size();
  ASSERT_TRUE(host_shell("xdotool keydown 105"));
  ASSERT_TRUE(eventually([&] { return program.saw(R"({"kind":"recording"})", before); }, 10s)) << program.log();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(windows.overlay) && view_visible(runtime, windows.overlay) == 1; }))
      << all_calls();
  // The view activated its host as the runtime does; the overlay gave the foreground away again.
  // Which window Wine puts in front then depends on how its X side passes the input focus between
  // two processes, so the window that keeps the foreground is checked by the shell's tests, with
  // the other program in the same process.
  EXPECT_TRUE(eventually([&] {
    const auto calls = shell::testing::calls_of(runtime.calls(), windows.overlay);
    return std::find(calls.begin(), calls.end(), "activated its host") != calls.end();
  })) << all_calls();
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() != windows.overlay; }, 2s)) << "the overlay kept the focus";
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(GetForegroundWindow(), windows.overlay) << "the overlay took the focus again";
  ASSERT_TRUE(host_shell("xdotool keyup 105"));
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(windows.overlay) && view_visible(runtime, windows.overlay) == 0; },
                         60s))
      << all_calls();
}

}  // namespace
}  // namespace murla::app
