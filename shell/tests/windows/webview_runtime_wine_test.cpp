// The installed WebView2 runtime as the program finds it with no loader beside it: the stand-in
// runtime placed and registered the way the runtime's installer does it, the views it makes set up
// for the pages' origin and kept in step with their windows, and the overlay, whose window tree
// never takes the foreground from the program the user works in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/ranges.h>

#include "murla/core/log.hpp"
#include "standin_runtime.hpp"
#include "windows/backend.hpp"
#include "window_description.hpp"
#include "wine_desktop.hpp"

namespace murla::shell {
namespace {

using namespace std::chrono_literals;
using testing::calls_of;
using testing::describe_window;
using testing::eventually;
using testing::RunningApp;
using testing::StandInRuntime;
using Scope = StandInRuntime::Scope;

constexpr char PAGE[] = "https://murla.localhost/index.html";

std::vector<std::string> webview_warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.target == "murla_shell::webview" && line.level >= spdlog::level::warn) out.push_back(line.message);
  }
  return out;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The values the view of `hwnd` was given for IsVisible, in order.
std::vector<int> visibility(const StandInRuntime& runtime, HWND hwnd) {
  std::vector<int> out;
  for (const auto& line : calls_of(runtime.calls(), hwnd)) {
    if (line.starts_with("IsVisible ")) out.push_back(std::stoi(line.substr(10)));
  }
  return out;
}

bool page_served(const StandInRuntime& runtime, HWND hwnd) {
  return count_containing(calls_of(runtime.calls(), hwnd), std::string("response for ") + PAGE + ": 200") == 1;
}

class RuntimeOnWine : public ::testing::Test {
protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
    StandInRuntime::unregister_all();
    SetEnvironmentVariableA("MURLA_STANDIN_WEBVIEW2", nullptr);
    assets_.add("/index.html", "<!doctype html><title>t</title>");
  }
  testing::AssetTable assets_;
};

struct Install {
  Scope scope;
  const char* version;
  bool files = true;
};

struct RuntimeCase {
  const char* name;
  std::vector<Install> installs;
  const char* mode;    // what the stand-in does (MURLA_STANDIN_WEBVIEW2)
  int taken;           // the install whose entry point the program calls, or -1
  const char* reason;  // a part of the one warning, or none when the views are made
};

void PrintTo(const RuntimeCase& c, std::ostream* out) { *out << c.name; }

class InstalledRuntime : public RuntimeOnWine, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(InstalledRuntime, IsFoundAsTheInstallerLeftIt) {
  const RuntimeCase& c = GetParam();
  SetEnvironmentVariableA("MURLA_STANDIN_WEBVIEW2", c.mode);
  std::vector<std::unique_ptr<StandInRuntime>> runtimes;
  for (const auto& i : c.installs) runtimes.push_back(std::make_unique<StandInRuntime>(i.scope, i.version, i.files));
  log::Capture capture;
  RunningApp running(testing::test_context(assets_));
  const HWND main = running.hwnd("main"), overlay = running.hwnd("overlay");
  const bool settled = eventually(
      [&] {
        if (!webview_warnings(capture).empty()) return true;
        return c.taken >= 0 && page_served(*runtimes[c.taken], main) && page_served(*runtimes[c.taken], overlay);
      },
      20s);
  running.stop();
  ASSERT_TRUE(settled) << "neither a warning nor both pages";

  const auto warnings = webview_warnings(capture);
  if (c.reason) {
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(warnings, "\n"));
    EXPECT_TRUE(warnings[0].starts_with("the WebView2 runtime is not available, so the windows stay empty: "))
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
  } else {
    EXPECT_TRUE(warnings.empty()) << fmt::format("{}", fmt::join(warnings, "\n"));
  }
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    const auto calls = runtimes[i]->calls();
    if (static_cast<int>(i) != c.taken) {
      EXPECT_TRUE(calls.empty()) << "install " << i << " was used:\n" << fmt::format("{}", fmt::join(calls, "\n"));
      continue;
    }
    // The runtime's own entry point, for an installed runtime, with the program's profile.
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls[0].starts_with("environment through the runtime's entry point: check 1, kind 0, profile "))
        << calls[0];
    EXPECT_TRUE(calls[0].ends_with("\\no.vorn.murla.test\\EBWebView, options none")) << calls[0];
  }
}

const RuntimeCase RUNTIME_CASES[] = {
    {"PerMachine", {{Scope::Machine, "120.0.2210.91"}}, "", 0, nullptr},
    // The oldest runtime with every interface the program calls.
    {"PerUserAtTheLowestBuild", {{Scope::User, "91.0.864.35"}}, "", 0, nullptr},
    {"PerMachineBeforePerUser", {{Scope::User, "122.0.2365.52"}, {Scope::Machine, "121.0.2277.83"}}, "", 1, nullptr},
    {"OlderPerMachineThenPerUser", {{Scope::Machine, "90.0.818.66"}, {Scope::User, "120.0.2210.91"}}, "", 1, nullptr},
    {"RegisteredWithoutItsFolder",
     {{Scope::Machine, "120.0.2210.91", false}},
     "",
     -1,
     "the WebView2 runtime registered per machine is missing"},
    {"OlderThanTheProgramNeeds",
     {{Scope::Machine, "90.0.818.66"}},
     "",
     -1,
     "the WebView2 runtime 90.0.818.66 registered per machine is older"},
    {"RefusesToCreate", {{Scope::Machine, "120.0.2210.91"}}, "refuse", 0, "(0x80070002)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstalledRuntime, ::testing::ValuesIn(RUNTIME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeOnWine, ViewsServeThePagesOriginAndFollowTheirWindows) {
  StandInRuntime runtime(Scope::Machine, "120.0.2210.91");
  RunningApp running(testing::test_context(assets_));
  const HWND main = running.hwnd("main"), overlay = running.hwnd("overlay");
  ASSERT_TRUE(eventually([&] { return page_served(runtime, main) && page_served(runtime, overlay); }, 20s))
      << fmt::format("{}", fmt::join(runtime.calls(), "\n"));

  for (HWND hwnd : {main, overlay}) {
    const auto calls = calls_of(runtime.calls(), hwnd);
    const std::string all = fmt::format("{}", fmt::join(calls, "\n"));
    // No browser behaviour: no context menu, no browser keys (reload, print, back), no status bar.
    for (const char* off : {"IsStatusBarEnabled", "AreDevToolsEnabled", "IsZoomControlEnabled",
                            "AreDefaultContextMenusEnabled", "AreBrowserAcceleratorKeysEnabled"}) {
      EXPECT_TRUE(has(calls, fmt::format("Settings.{} 0", off))) << off << "\n" << all;
    }
    EXPECT_TRUE(has(calls, "AddWebResourceRequestedFilter https://murla.localhost/* 0")) << all;
    // The page script is in place before the page is loaded.
    const auto script = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& l) { return l.starts_with("AddScriptToExecuteOnDocumentCreated "); });
    const auto navigate = std::find(calls.begin(), calls.end(), std::string("Navigate ") + PAGE);
    ASSERT_NE(script, calls.end()) << all;
    ASSERT_NE(navigate, calls.end()) << all;
    EXPECT_LT(script, navigate) << all;
    EXPECT_EQ(count_containing(calls, "cancelled"), 0u) << all;
  }
  EXPECT_TRUE(has(calls_of(runtime.calls(), overlay), "DefaultBackgroundColor 0,0,0,0"));
  const std::string all = fmt::format("{}", fmt::join(runtime.calls(), "\n"));
  EXPECT_EQ(all.find("unexpected call"), std::string::npos) << all;
  EXPECT_EQ(all.find("denies its interface"), std::string::npos) << all;

  // Hidden, shown, minimised, restored and hidden again: the view follows its window.
  Window main_window = running.window("main");
  ASSERT_TRUE(main_window.show().has_value());
  ASSERT_TRUE(main_window.minimize().has_value());
  ASSERT_TRUE(main_window.unminimize().has_value());
  ASSERT_TRUE(main_window.hide().has_value());
  Window overlay_window = running.window("overlay");
  ASSERT_TRUE(overlay_window.show().has_value());
  ASSERT_TRUE(overlay_window.hide().has_value());
  running.stop();
  EXPECT_EQ(visibility(runtime, main), (std::vector<int>{0, 1, 0, 1, 0}));
  EXPECT_EQ(visibility(runtime, overlay), (std::vector<int>{0, 1, 0}));
}

TEST_F(RuntimeOnWine, TheOverlaysWebViewNeverTakesTheForeground) {
  if (!testing::have_xdotool()) GTEST_SKIP() << "xdotool is missing";
  StandInRuntime runtime(Scope::Machine, "120.0.2210.91");
  RunningApp running(testing::test_context(assets_));
  const HWND overlay = running.hwnd("overlay");
  ASSERT_TRUE(eventually([&] { return page_served(runtime, overlay); }, 20s))
      << fmt::format("{}", fmt::join(runtime.calls(), "\n"));
  testing::ForeignWindow other;
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other.hwnd(); })) << "the other window never got the focus";

  // Shown, the view activates its host as the runtime does; the foreground goes back at once.
  // (Wine's X side may hand the overlay its input focus again afterwards, which comes back the
  // same way: hence the waits.)
  Window window = running.window("overlay");
  ASSERT_TRUE(window.set_position({100, 100}).has_value());
  ASSERT_TRUE(window.show().has_value());
  EXPECT_TRUE(has(calls_of(runtime.calls(), overlay), "activated its host"));
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == other.hwnd(); }, 5s))
      << "in front: " << describe_window(GetForegroundWindow());

  // A click into the view's own window, on the X side: the window refuses to be activated.
  const HWND web = FindWindowExW(overlay, nullptr, L"MurlaStandInWebView", nullptr);
  ASSERT_TRUE(web);
  RECT rect{};
  GetWindowRect(web, &rect);
  ASSERT_TRUE(testing::xdotool(fmt::format("mousemove {} {} sleep 0.2 click 1", (rect.left + rect.right) / 2,
                                           (rect.top + rect.bottom) / 2)));
  ASSERT_TRUE(eventually([&] { return has(calls_of(runtime.calls(), overlay), "mouse-down"); }))
      << fmt::format("{}", fmt::join(runtime.calls(), "\n"));
  EXPECT_TRUE(has(calls_of(runtime.calls(), overlay), "mouse-activate refused"));
  EXPECT_EQ(count_containing(calls_of(runtime.calls(), overlay), "mouse-activate taken"), 0u);
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == other.hwnd(); }, 5s))
      << "in front: " << describe_window(GetForegroundWindow()) << "\n" << fmt::format("{}", fmt::join(runtime.calls(), "\n"));
  EXPECT_EQ(count_containing(calls_of(runtime.calls(), overlay), "MoveFocus"), 0u);
}

}  // namespace
}  // namespace murla::shell
