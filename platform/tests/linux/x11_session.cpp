/*
 * Runs helper programs and drives the X server for the x11 tests. Child starts a program with both
 * stdin and stdout on pipes, hands its stdout back one line at a time within a time limit, and on
 * destruction closes stdin, terminates and reaps the program. run_program runs a program to its
 * end instead, feeding it all of its input at once. XSession holds an Xlib connection of its own
 * for XTest key events, clipboard ownership, key grabs and server grabs. Each XSession request is
 * followed by XSync, so it has reached the server before the call returns.
 */
#include "x11_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// The environment is read from here so that spawn can pass it on minus the names in `unset`.
extern char** environ;

namespace murla::platform::testing {
namespace {

// argv[0] goes to posix_spawn, not posix_spawnp, so it must be a path: PATH is not searched.
// Throws runtime_error if the program cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& unset, int in_fd, int out_fd) {
  // This is process-wide: a write to a child that has gone fails with EPIPE instead of raising
  // SIGPIPE.
  signal(SIGPIPE, SIG_IGN);  // a child that ended early must not end the test with it
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool drop = false;
    // Matching `name=` drops only that exact variable: unsetting DISPLAY leaves DISPLAY2 alone.
    for (auto& name : unset) drop = drop || entry.starts_with(name + "=");
    if (!drop) env_store.push_back(entry);
  }
  std::vector<char*> env;
  // The pointers point into env_store's strings, so env_store must outlive the posix_spawn call.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target, so the child keeps these two as stdin and stdout,
  // while the pipes' own descriptors close on exec.
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::vector<std::string> unset) {
  int in[2], out[2];
  // The pipes are close-on-exec, so other children started later do not inherit them.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, unset, in[0], out[1]);
  // The parent drops the child's ends. Otherwise its own copy of out[1] would keep read on out_
  // from ever seeing end of file.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  // Closing stdin first gives the child end of file; test_window exits on that. SIGTERM and
  // waitpid then end the child and reap it.
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// A complete line already in buffer_ is returned first. Otherwise the pipe is polled for the time
// left. Text after the last newline stays in buffer_ and is never returned once the pipe ends.
std::optional<std::string> Child::line(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return text;
    }
    // The time left is recomputed each round, so several partial reads together still stop at
    // `wait`. duration_cast truncates: 0.9 ms left becomes 0, and the call gives nullopt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // On a poll time-out or an interrupted poll the loop goes round again, and the deadline check
    // above ends it.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> Child::lines_until(const std::string& last) {
  std::vector<std::string> seen;
  // Each line gets its own LINE_WAIT, so the whole call may take longer than one LINE_WAIT.
  while (auto l = line()) {
    seen.push_back(*l);
    if (*l == last) break;
  }
  return seen;
}

void Child::write_line(const std::string& text) {
  std::string data = text + "\n";
  // A short or failed write is ignored. Since SIGPIPE is ignored, writing to an ended child only
  // fails.
  [[maybe_unused]] auto n = write(in_, data.data(), data.size());
}

std::string run_program(std::vector<std::string> argv, const std::string& input, bool capture) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A program that leaves a daemon behind (xclip -i) would keep a captured stdout open.
  const int sink = capture ? out[1] : open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without capture, stdout goes to /dev/null and out[1] is closed below, so the read loop sees
  // end of file at once.
  const pid_t pid = spawn(argv, {}, in[0], sink);
  if (!capture) close(sink);
  close(in[0]);
  close(out[1]);
  // All input is written before any output is read. Closing stdin afterwards gives the child end
  // of file.
  [[maybe_unused]] auto w = write(in[1], input.data(), input.size());
  close(in[1]);
  std::string result;
  char chunk[65536];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) result.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

XSession::XSession() : display_(nullptr) {
  // The server refuses the odd connection made while another one closes: try a few times.
  for (int attempt = 0; attempt < 5 && !display_; ++attempt) {
    // Retries wait 20, 40, 60 and 80 ms, about 200 ms in all, before giving up.
    if (attempt) usleep(20000 * attempt);
    display_ = XOpenDisplay(nullptr);
  }
  if (!display_) throw std::runtime_error("no X display (run under scripts/test.sh)");
}

XSession::~XSession() { XCloseDisplay(display_); }

void XSession::down(const char* keysym) {
  // The keysym name is mapped to a keycode in the server's current keymap. XSync makes sure the
  // fake event has been handled before the test looks for its effect.
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym)), True, CurrentTime);
  XSync(display_, False);
}

void XSession::up(const char* keysym) {
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym)), False, CurrentTime);
  XSync(display_, False);
}

void XSession::tap(const char* keysym) {
  down(keysym);
  up(keysym);
}

void XSession::clear_clipboard() {
  // Setting the owner to None clears the clipboard's owner.
  XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), None, CurrentTime);
  XSync(display_, False);
}

}  // namespace murla::platform::testing

namespace murla::platform::testing {

void XSession::grab_key(const char* keysym) {
  // AnyModifier covers every modifier combination, so the key's events go to this connection's
  // grab on the root window rather than to the focused window.
  XGrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym)), AnyModifier, DefaultRootWindow(display_),
           False, GrabModeAsync, GrabModeAsync);
  XSync(display_, False);
}

void XSession::ungrab_key(const char* keysym) {
  XUngrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym)), AnyModifier, DefaultRootWindow(display_));
  XSync(display_, False);
}

void XSession::grab_server() {
  // Until ungrab_server, the server handles only this connection's requests. XSync makes sure the
  // grab is in force before the call returns.
  XGrabServer(display_);
  XSync(display_, False);
}

void XSession::ungrab_server() {
  XUngrabServer(display_);
  XSync(display_, False);
}

}  // namespace murla::platform::testing
