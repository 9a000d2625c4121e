#pragma once
// Support for the x11 tests: child processes with line-based stdout, and key presses through
// XTest on a connection of the tests' own.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>


struct _XDisplay;  // Xlib's Display, kept out of the tests (its macros clash with GoogleTest's names)

namespace murla::platform::testing {

// How long a test waits for a line it expects; only a guard against hanging.
inline constexpr auto LINE_WAIT = std::chrono::seconds(10);

class Child {
public:
  // Runs `argv` with stdin and stdout as pipes; `unset` names environment variables to drop.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> unset = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of stdout, or nullopt at its end or after `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = LINE_WAIT);
  // Lines up to and including the first that equals `last`; stops early on end or time-out.
  std::vector<std::string> lines_until(const std::string& last);
  void write_line(const std::string& text);

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Runs a program to its end, feeding `input`; returns its stdout (when `capture`).
std::string run_program(std::vector<std::string> argv, const std::string& input = "", bool capture = true);

// A connection of the tests' own, for XTest key presses and clipboard checks.
class XSession {
public:
  XSession();
  ~XSession();
  void down(const char* keysym);
  void up(const char* keysym);
  void tap(const char* keysym);
  // Leaves the clipboard without an owner.
  void clear_clipboard();
  // Grabs a key with any modifiers on the root window, as another program would.
  void grab_key(const char* keysym);
  void ungrab_key(const char* keysym);
  // Holds every other client's requests, as a hung X server would, until the ungrab.
  void grab_server();
  void ungrab_server();

private:
  _XDisplay* display_;
};

}  // namespace murla::platform::testing
