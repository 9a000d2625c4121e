// The rules the keyboard hook applies to each key event, fed directly into a hook state of the
// test's own. The X11 listener that feeds them on the desktop is exercised by the x11 tests.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/hook_state.hpp"
#include "murla/core/log.hpp"

namespace murla::platform {
namespace {

using K = WatchedKey;

// One step: a key event (and whether it must be swallowed), or a change of the hotkey.
struct Step {
  // The key event of this step, ignored when set holds a hotkey.
  K key = K::Other;
  bool down = false;
  bool injected = false;
  // What on_key must return for this event.
  bool swallowed = false;
  std::optional<Hotkey> set = std::nullopt;
};
Step down(K key, bool swallowed) { return {key, true, false, swallowed}; }
Step up(K key, bool swallowed) { return {key, false, false, swallowed}; }
// Injected events are always expected to pass, so swallowed stays false.
Step injected(K key, bool is_down) { return {key, is_down, true, false}; }
// Only set is filled; the key fields keep their defaults and are never fed to the hook.
Step set(Hotkey hotkey) { return {.set = hotkey}; }

struct RulesCase {
  const char* name;
  Hotkey hotkey;
  std::vector<Step> steps;
  std::vector<HotkeyEvent> events;
};
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

// Each case builds a fresh HookState with its own channel, so no state carries over between cases.
class HookRules : public testing::TestWithParam<RulesCase> {};

TEST_P(HookRules, SwallowsTheWatchedKeyAndSendsItsEdges) {
  const auto& c = GetParam();
  auto [tx, rx] = channel<HotkeyEvent>();
  HookState state(std::move(tx), c.hotkey);
  // Steps run in order; a set step changes the hotkey between events and checks nothing itself.
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    if (s.set) {
      state.set_hotkey(*s.set);
      continue;
    }
    EXPECT_EQ(state.on_key(s.key, s.down, s.injected), s.swallowed) << "step " << i;
  }
  // Drains, without blocking and only after all steps, every edge the hook sent, so the expected
  // list is the whole sequence in order.
  std::vector<HotkeyEvent> sent;
  while (auto e = rx.try_recv().second) sent.push_back(*e);
  EXPECT_EQ(sent, c.events);
}

using enum HotkeyEvent;
using enum Hotkey;

// Auto-repeated downs of a held key are swallowed with no further Pressed, and an up with no down
// before it is swallowed silently. A hotkey changed while held keeps the state down: the new key's
// down adds no Pressed, its up gives Released, and the old key then passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookRules,
    testing::Values(
        RulesCase{"held_right_control_repeats_without_events",
                  right_control,
                  {down(K::RightControl, true), down(K::RightControl, true), down(K::RightControl, true),
                   up(K::RightControl, true)},
                  {Pressed, Released}},
        RulesCase{"right_alt", right_alt, {down(K::RightAlt, true), up(K::RightAlt, true)}, {Pressed, Released}},
        RulesCase{"other_keys_pass",
                  right_control,
                  {down(K::Other, false), up(K::Other, false), down(K::RightAlt, false), up(K::RightAlt, false)},
                  {}},
        RulesCase{"right_control_passes_while_right_alt_is_watched",
                  right_alt,
                  {down(K::RightControl, false), up(K::RightControl, false)},
                  {}},
        RulesCase{"injected_passes", right_control, {injected(K::RightControl, true), injected(K::RightControl, false)}, {}},
        RulesCase{"unwatched_hotkey_passes_everything",
                  fn,
                  {down(K::RightControl, false), up(K::RightControl, false), down(K::RightAlt, false)},
                  {}},
        RulesCase{"stray_up_is_swallowed_silently", right_control, {up(K::RightControl, true)}, {}},
        RulesCase{"changed_while_held_keeps_it_down",
                  right_control,
                  {down(K::RightControl, true), set(right_alt), down(K::RightAlt, true), up(K::RightAlt, true),
                   up(K::RightControl, false), down(K::RightAlt, true)},
                  {Pressed, Released, Pressed}},
        RulesCase{"changed_to_unwatched_passes_everything",
                  right_control,
                  {set(right_option), down(K::RightControl, false), up(K::RightControl, false)},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Dropping the receiver does not change what is swallowed. Each of the two edges that cannot be
// sent logs one warning, hence a count of two.
TEST(HookRules, GoneReceiverDropsEdgesWithAWarningAndStillSwallows) {
  log::Capture capture;
  auto [tx, rx] = channel<HotkeyEvent>();
  HookState state(std::move(tx), Hotkey::right_control);
  rx.reset();
  EXPECT_TRUE(state.on_key(K::RightControl, true, false));
  EXPECT_TRUE(state.on_key(K::RightControl, false, false));
  std::size_t warnings = 0;
  for (auto& line : capture.lines()) {
    if (line.level == spdlog::level::warn && line.target == "murla_platform::hotkey" &&
        line.message == "hotkey receiver is gone; events are dropped") {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2u);
}

// install_failed puts its detail after the fixed prefix and colon, and its text is checked through
// fmt formatting rather than message().
TEST(HotkeyErrors, DisplayTexts) {
  EXPECT_EQ(HotkeyError::permission_denied().message(),
            "Murla mangler tilgang til Tilgjengelighet, så tastaturet kan ikke leses.");
  EXPECT_EQ(fmt::format("{}", HotkeyError::install_failed("hook thread died")),
            "Klarte ikke å installere tastaturlytteren: hook thread died");
  EXPECT_EQ(HotkeyError::already_running().message(), "Tastaturlytteren kjører allerede.");
}

}  // namespace
}  // namespace murla::platform
