// Pasting into a focused window of another process, on a real X display.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "murla/platform/paste.hpp"
#include "x11_session.hpp"

namespace murla::platform {
namespace {

using testing::Child;
using testing::run_program;
using testing::XSession;

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

class PasteX11 : public ::testing::Test {
protected:
  std::string clipboard() { return run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard"}); }

  // Another program (xclip) takes the clipboard with `text`; waits until it answers with it.
  void other_program_holds(const std::string& text) {
    run_program({"/usr/bin/xclip", "-i", "-selection", "clipboard"}, text, false);
    for (int i = 0; i < 200 && clipboard() != text; ++i) run_program({"/bin/sleep", "0.05"});
    ASSERT_EQ(clipboard(), text);
  }

  std::unique_ptr<Child> focused_window() {
    auto window = std::make_unique<Child>(std::vector<std::string>{MURLA_TEST_WINDOW});
    EXPECT_EQ(window->line(), "ready");
    return window;
  }

  // The window's lines up to its paste report.
  std::vector<std::string> until_paste(Child& window) {
    std::vector<std::string> seen;
    while (auto l = window.line()) {
      seen.push_back(*l);
      if (l->starts_with("paste")) break;
    }
    return seen;
  }

  XSession x;
};

TEST_F(PasteX11, CopyPutsTheTextOnTheClipboardAndTypesNothing) {
  auto window = focused_window();
  ASSERT_TRUE(copy_text("Hei på deg, blåbærsyltetøy!"));
  EXPECT_EQ(clipboard(), "Hei på deg, blåbærsyltetøy!");
  x.tap("a");
  EXPECT_EQ(window->line(), "press a");  // nothing typed before it
}

struct PasteCase {
  const char* name;
  std::string text;
  bool restore;
  std::optional<std::string> held;  // the clipboard's text before; none: no owner
  std::string after;                // the clipboard's text once paste_text returned
};
void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }


std::string large_text() {
  std::string text;
  while (text.size() < (1u << 20) - 64) text += "Linje med æøå og litt mer tekst.\n";
  text.append((1u << 20) - text.size(), 'x');
  return text;
}

class PasteCases : public PasteX11, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(PasteCases, PastesIntoTheFocusedWindow) {
  const auto& c = GetParam();
  if (c.held) {
    other_program_holds(*c.held);
  } else {
    x.clear_clipboard();
  }
  auto window = focused_window();
  auto pasted = paste_text(c.text, c.restore);
  ASSERT_TRUE(pasted) << pasted.error().message();

  auto seen = until_paste(*window);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "paste " + escaped(c.text));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "press Control_L"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "press v"), seen.end());
  EXPECT_EQ(clipboard(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasteCases,
    ::testing::Values(PasteCase{"restore_off", "Diktert tekst", false, "gammel tekst", "Diktert tekst"},
                      PasteCase{"restore_on_puts_the_old_text_back", "Diktert tekst", true, "gammel tekst æøå",
                                "gammel tekst æøå"},
                      PasteCase{"restore_on_long_old_text", "Diktert tekst", true, large_text(), large_text()},
                      PasteCase{"restore_on_without_old_text", "Diktert tekst", true, std::nullopt, "Diktert tekst"},
                      PasteCase{"empty_text_still_types_ctrl_v", "", false, std::nullopt, ""},
                      PasteCase{"one_mebibyte_whole", large_text(), false, std::nullopt, large_text()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murla::platform
