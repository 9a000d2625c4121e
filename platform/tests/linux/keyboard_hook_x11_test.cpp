// The keyboard hook on a real X display. Each test runs the hook in a probe process of its own
// (the hook state is one per process) beside a focused window of another process, and presses
// keys with XTest.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x11_session.hpp"

namespace murla::platform {
namespace {

using testing::Child;
using testing::XSession;

const std::string kAlreadyRunning = "error Tastaturlytteren kjører allerede.";
const std::string kInstallFailed = "error Klarte ikke å installere tastaturlytteren: ";

class HookX11 : public ::testing::Test {
protected:
  std::unique_ptr<Child> focused_window() {
    auto window = std::make_unique<Child>(std::vector<std::string>{MURLA_TEST_WINDOW});
    EXPECT_EQ(window->line(), "ready");
    return window;
  }

  std::unique_ptr<Child> probe(const std::string& hotkey, std::vector<std::string> unset = {}) {
    return std::make_unique<Child>(std::vector<std::string>{MURLA_HOTKEY_PROBE, hotkey}, std::move(unset));
  }

  // A further start_hook in the probe: its answer must be the probe's next line, so nothing else
  // (no stray event) came before it.
  void expect_nothing_more(Child& hook) {
    hook.write_line("start right_control");
    EXPECT_EQ(hook.line(), kAlreadyRunning);
  }

  // The window's key lines until it saw `key` go up.
  std::vector<std::string> window_keys_until_release(Child& window, const std::string& key) {
    return window.lines_until("release " + key);
  }

  std::vector<std::string> tapped(const std::string& key) { return {"press " + key, "release " + key}; }

  XSession x;
};

struct WatchedCase {
  const char* hotkey;
  const char* key;
};
void PrintTo(const WatchedCase& c, std::ostream* os) { *os << c.hotkey; }

class WatchedKey : public HookX11, public ::testing::WithParamInterface<WatchedCase> {};

TEST_P(WatchedKey, HeldGivesOnePressAndOneReleaseAndNeverReachesTheWindow) {
  auto window = focused_window();
  auto hook = probe(GetParam().hotkey);
  ASSERT_EQ(hook->line(), "ok");

  x.down(GetParam().key);
  EXPECT_EQ(hook->line(), "pressed");
  x.tap("a");  // typed while the key is held: the grab has the keyboard
  x.up(GetParam().key);
  EXPECT_EQ(hook->line(), "released");

  x.tap("b");
  EXPECT_EQ(window_keys_until_release(*window, "b"), tapped("b"));
  expect_nothing_more(*hook);
}

INSTANTIATE_TEST_SUITE_P(Keys, WatchedKey,
                         ::testing::Values(WatchedCase{"right_control", "Control_R"}, WatchedCase{"right_alt", "Alt_R"}),
                         [](const auto& info) { return std::string(info.param.hotkey); });

class PassedKey : public HookX11, public ::testing::WithParamInterface<WatchedCase> {};

TEST_P(PassedKey, ReachesTheWindowWithoutEvents) {
  auto window = focused_window();
  auto hook = probe(GetParam().hotkey);
  ASSERT_EQ(hook->line(), "ok");

  x.tap(GetParam().key);
  EXPECT_EQ(window_keys_until_release(*window, GetParam().key), tapped(GetParam().key));
  expect_nothing_more(*hook);
}

INSTANTIATE_TEST_SUITE_P(Keys, PassedKey,
                         ::testing::Values(WatchedCase{"right_control", "Control_L"},
                                           WatchedCase{"right_alt", "Control_R"},
                                           WatchedCase{"right_option", "Control_R"}),
                         [](const auto& info) { return std::string(info.param.hotkey) + "_" + info.param.key; });

TEST_F(HookX11, ChangedWhileHeldTheNewKeyReleasesAndIsWatchedFromThenOn) {
  auto window = focused_window();
  auto hook = probe("right_control");
  ASSERT_EQ(hook->line(), "ok");

  x.down("Control_R");
  EXPECT_EQ(hook->line(), "pressed");
  hook->write_line("set right_alt");
  EXPECT_EQ(hook->line(), "set");
  x.down("Alt_R");  // still down: no second press
  x.up("Alt_R");
  EXPECT_EQ(hook->line(), "released");
  x.up("Control_R");

  // From now on right Ctrl passes and right Alt is the hotkey.
  x.tap("Control_R");
  EXPECT_EQ(window_keys_until_release(*window, "Control_R"), tapped("Control_R"));
  x.tap("Alt_R");
  EXPECT_EQ(hook->line(), "pressed");
  EXPECT_EQ(hook->line(), "released");
  x.tap("b");
  EXPECT_EQ(window_keys_until_release(*window, "b"), tapped("b"));
  expect_nothing_more(*hook);
}

TEST_F(HookX11, SetHotkeyBeforeAnyStartIsForgotten) {
  auto window = focused_window();
  Child hook({MURLA_HOTKEY_PROBE, "right_control", "right_alt"});
  EXPECT_EQ(hook.line(), "set");  // returned, with no hook to change
  ASSERT_EQ(hook.line(), "ok");   // and made none: the start is the first

  // The key of the start is watched; the one set before it passes.
  x.tap("Alt_R");
  EXPECT_EQ(window_keys_until_release(*window, "Alt_R"), tapped("Alt_R"));
  x.tap("Control_R");
  EXPECT_EQ(hook.line(), "pressed");
  EXPECT_EQ(hook.line(), "released");
  expect_nothing_more(hook);
}

TEST_F(HookX11, KeyGrabbedByAnotherProgramFailsAndLaterStartsAreAlreadyRunning) {
  x.grab_key("Control_R");

  auto hook = probe("right_control");
  EXPECT_EQ(hook->line(), kInstallFailed + "the key Control_R is already grabbed by another program");
  expect_nothing_more(*hook);

  x.ungrab_key("Control_R");
}

TEST_F(HookX11, NoDisplayFailsToInstall) {
  auto hook = probe("right_control", {"DISPLAY"});
  EXPECT_EQ(hook->line(), kInstallFailed + "cannot open the X display \"\"");
  expect_nothing_more(*hook);
}

}  // namespace
}  // namespace murla::platform
