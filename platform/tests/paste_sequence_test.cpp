// The paste sequence over a scripted clipboard: what is read, set and typed, in which order.
// The real X11 clipboard and keys are exercised by the x11 tests.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murla/core/log.hpp"
#include "paste/clipboard_keys.hpp"

namespace murla::platform {
namespace {

// Every call is recorded in `calls` in order. read_text returns `held`, and a set that succeeds
// replaces `held`.
class ScriptedClipboard final : public ClipboardKeys {
public:
  std::optional<std::string> held;
  std::vector<bool> set_results;  // one per set_text call; missing entries succeed
  // This is what send_paste_keys reports as the number of key events delivered.
  int delivered = PASTE_KEY_EVENTS;
  std::vector<std::string> calls;

  std::optional<std::string> read_text() override {
    calls.push_back("read");
    return held;
  }
  std::expected<void, std::string> set_text(std::string_view text) override {
    // n counts earlier set calls, so it is this call's index. With set_results {true, false}, the
    // first set succeeds and the second fails, leaving `held` unchanged.
    const std::size_t n = static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](auto& c) {
      return c.starts_with("set ");
    }));
    calls.push_back("set " + std::string(text));
    if (n < set_results.size() && !set_results[n]) return std::unexpected("clipboard busy");
    held = std::string(text);
    return {};
  }
  int send_paste_keys() override {
    calls.push_back("keys");
    return delivered;
  }
  std::string_view key_api() const override { return "FakeInput"; }
  // key_api and log_target appear in the short-delivery warning checked below.
  std::string_view log_target() const override { return "murla_platform::test::paste"; }
};

// `calls` is the exact expected call sequence, and `held_after` is the clipboard's content when
// the paste returns.
struct PasteCase {
  const char* name;
  bool restore;
  std::optional<std::string> held;
  std::vector<bool> set_results;
  std::vector<std::string> calls;
  std::optional<std::string> error;  // display text
  std::string held_after;
};
// GoogleTest prints this name for a failing case instead of dumping the struct's bytes.
void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }


class PasteSequence : public testing::TestWithParam<PasteCase> {};

TEST_P(PasteSequence, ReadsSetsTypesAndRestoresInOrder) {
  const auto& c = GetParam();
  ScriptedClipboard clipboard;
  clipboard.held = c.held;
  clipboard.set_results = c.set_results;
  auto result = paste_with(clipboard, "diktert", c.restore, std::chrono::milliseconds(0));
  EXPECT_EQ(clipboard.calls, c.calls);
  if (c.error) {
    ASSERT_FALSE(result);
    // The error's message() and its fmt formatting must both give the same display text.
    EXPECT_EQ(result.error().message(), *c.error);
    EXPECT_EQ(fmt::format("{}", result.error()), *c.error);
  } else {
    EXPECT_TRUE(result);
  }
  EXPECT_EQ(clipboard.held, c.held_after);
}

// Both failing cases expect the scripted "clipboard busy" after this prefix.
const std::string kBusy = "Fikk ikke tilgang til utklippstavlen: clipboard busy";

// Expected outcomes: with nothing held there is no restoring set. "før\0etter" is 10 bytes, and
// only "før" is put back. Invalid UTF-8 is not put back. A failed first set means no keys are
// typed. A failed restore reports the error and leaves "diktert" on the clipboard.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasteSequence,
    testing::Values(
        PasteCase{"restore_off", false, "gammel", {}, {"set diktert", "keys"}, {}, "diktert"},
        PasteCase{"restore_on", true, "gammel", {}, {"read", "set diktert", "keys", "set gammel"}, {}, "gammel"},
        PasteCase{"restore_on_nothing_held", true, std::nullopt, {}, {"read", "set diktert", "keys"}, {}, "diktert"},
        PasteCase{"cut_at_nul", true, std::string("før\0etter", 10), {},
                  {"read", "set diktert", "keys", "set før"}, {}, "før"},
        PasteCase{"invalid_utf8_not_saved", true, std::string("\xff\xfe"), {}, {"read", "set diktert", "keys"}, {},
                  "diktert"},
        PasteCase{"set_fails_no_keys", true, "gammel", {false}, {"read", "set diktert"}, kBusy, "gammel"},
        PasteCase{"restore_fails", true, "gammel", {true, false}, {"read", "set diktert", "keys", "set gammel"},
                  kBusy, "diktert"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two delivered events, below the expected four, produce one warning naming key_api and
// log_target, and the paste still succeeds.
TEST(PasteSequence, FewerDeliveredKeysWarnsAndStillSucceeds) {
  log::Capture capture;
  ScriptedClipboard clipboard;
  clipboard.delivered = 2;
  EXPECT_TRUE(paste_with(clipboard, "x", false, std::chrono::milliseconds(0)));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "murla_platform::test::paste", "FakeInput delivered 2 of 4 events"));

  // The capture is cleared so that only the second paste's log lines are checked.
  capture.clear();
  clipboard.delivered = 4;
  EXPECT_TRUE(paste_with(clipboard, "x", false, std::chrono::milliseconds(0)));
  EXPECT_TRUE(capture.lines().empty());
}

// With restore off there is no read, and empty text is still set and typed.
TEST(PasteSequence, EmptyTextIsSetAndStillTyped) {
  ScriptedClipboard clipboard;
  EXPECT_TRUE(paste_with(clipboard, "", false, std::chrono::milliseconds(0)));
  EXPECT_EQ(clipboard.calls, (std::vector<std::string>{"set ", "keys"}));
}

TEST(PasteSequence, CopyOnlySetsTheText) {
  ScriptedClipboard clipboard;
  clipboard.held = "gammel";
  EXPECT_TRUE(copy_with(clipboard, "diktert"));
  EXPECT_EQ(clipboard.calls, (std::vector<std::string>{"set diktert"}));
  // "set diktert" above was set call 0, so "igjen" is call 1 and fails.
  clipboard.set_results = {true, false};
  auto failed = copy_with(clipboard, "igjen");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kBusy);
}

}  // namespace
}  // namespace murla::platform
