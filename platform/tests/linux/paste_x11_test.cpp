// Pasting into a focused window of another process, on a real X display.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "murla/platform/paste.hpp"
#include "paste/clipboard_keys.hpp"
#include "paste/linux/clipboard_x11.hpp"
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

// Runs `f` on a thread of its own and waits for it a while; nullopt when it has not returned. A
// call that never returns is left behind, blocked, to end with the test's process.
template <class F>
auto within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  std::thread([done, f] { done->set_value(f()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The id of this process's thread called `name`, or 0.
pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

bool thread_alive(pid_t tid) { return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0; }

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

// A clipboard thread whose poll fails ends; the pastes after it must neither wait forever for it
// nor stay broken.
TEST_F(PasteX11, AStoppedClipboardThreadNeitherHoldsNorBreaksThePaste) {
  ASSERT_TRUE(copy_text("først"));
  const pid_t owner = thread_named("murla-clipboard");
  ASSERT_NE(owner, 0);
  // With fewer descriptors allowed than it watches, the thread's next poll fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  // Answered, or refused when the thread's poll failed first: either way it returns.
  (void)copy_text("vekk");
  for (int i = 0; i < 500 && thread_alive(owner); ++i) ::usleep(10'000);
  const bool ended = !thread_alive(owner);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(ended);

  auto window = focused_window();
  auto pasted = within(std::chrono::seconds(20), [] { return paste_text("Igjen", false); });
  ASSERT_TRUE(pasted) << "paste_text waited for a clipboard thread that had stopped";
  ASSERT_TRUE(*pasted) << pasted->error().message();
  auto seen = until_paste(*window);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "paste Igjen");
  EXPECT_EQ(clipboard(), "Igjen");
}

// An X server that stops answering (here: held by another client's grab) fails the paste after a
// bounded wait, and the step given up is not done later behind the caller's back.
TEST_F(PasteX11, AHungXServerFailsThePasteInsteadOfHoldingIt) {
  other_program_holds("gammel tekst");
  ASSERT_EQ(system_clipboard_keys().read_text(), "gammel tekst");  // the clipboard thread runs
  set_clipboard_answer_limit(std::chrono::milliseconds(300));
  x.grab_server();
  auto pasted = within(std::chrono::seconds(10), [] { return paste_text("Diktert tekst", true); });
  x.ungrab_server();
  set_clipboard_answer_limit(CLIPBOARD_ANSWER_LIMIT);
  ASSERT_TRUE(pasted) << "paste_text waited for the X server";
  ASSERT_FALSE(*pasted);
  EXPECT_EQ(pasted->error().message(),
            "Fikk ikke tilgang til utklippstavlen: the clipboard thread did not answer within 300 ms");
  EXPECT_EQ(system_clipboard_keys().read_text(), "gammel tekst");
  EXPECT_EQ(clipboard(), "gammel tekst");
  x.clear_clipboard();  // xclip serves until it loses the clipboard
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
