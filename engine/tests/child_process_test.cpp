#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "murla/engine/llama/child_process.hpp"
#include "murla/engine/llama/free_port.hpp"
#include "processes.hpp"

using namespace murla;
using namespace murla::engine;
using murla::test::no_children;
using murla::test::slurp;
namespace fs = std::filesystem;

extern char** environ;

namespace {

fs::path temp_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / fmt::format("murla-{}-{}", name, ::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(ExitStatusText, ExitCodesAndSignals) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{ExitStatus::Kind::Exited, 0}, "exit code: 0"},
      {{ExitStatus::Kind::Exited, 1}, "exit code: 1"},
      {{ExitStatus::Kind::Exited, 0x7fffffff}, "exit code: 2147483647"},
      {{ExitStatus::Kind::Exited, 0xC0000005}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::Signaled, 9}, "signal: 9 (SIGKILL)"},
      {{ExitStatus::Kind::Signaled, 11, true}, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(ChildProcess, MissingExecutableGivesTheSystemError) {
  std::vector<std::string> args;
  auto child = ChildProcess::spawn("/nonexistent/llama-server", args);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, PassesEachArgumentWhole) {
  fs::path dir = temp_dir("child");
  std::vector<std::string> args = {"-c", R"(out="$1"; shift; printf '%s\n' "$@" > "$out"; exit 3)", "sh",
                                   (dir / "out").string(), "two words", "", "tab\there", "\"quoted\""};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
  EXPECT_EQ(slurp(dir / "out"), "two words\n\ntab\there\n\"quoted\"\n");
  fs::remove_all(dir);
}

TEST(ChildProcess, KillEndsARunningChildAndIsHarmlessAfterwards) {
  std::vector<std::string> args = {"-c", "exec sleep 600"};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(*status), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->kill());  // already ended: no error, no signal to anyone
  EXPECT_EQ(child->try_wait().value(), status.value());
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, DroppingARunningChildLeavesNothingBehind) {
  std::vector<std::string> args = {"-c", "exec sleep 600"};
  {
    auto child = ChildProcess::spawn("/bin/sh", args);
    ASSERT_TRUE(child);
    ChildProcess moved = std::move(*child);  // the moved-from handle must not touch pid -1
  }
  EXPECT_TRUE(no_children());
}

// The program can end without `stop` (an abort, a crash, a kill during the health wait): the
// child must end with it, not live on under PID 1.
TEST(ChildProcess, EndsWhenItsProgramAbortsWithoutStoppingIt) {
  // Orphans come to this test instead of to PID 1, so it can see whether and how the child ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(MURLA_ORPHAN_PROBE), nullptr};
  pid_t probe = -1;
  ASSERT_EQ(posix_spawn(&probe, MURLA_ORPHAN_PROBE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(probe, &st, 0), probe);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
  ASSERT_FALSE(printed.empty());
  const pid_t child = std::stoi(printed);

  // The kill is part of the parent's end; the wait only lets a failing run see it is not coming.
  pid_t ended = 0;
  for (int i = 0; i < 500 && (ended = ::waitpid(child, &st, WNOHANG)) == 0; ++i) ::usleep(20'000);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
    ADD_FAILURE() << "the child outlived the program that started it";
  } else {
    EXPECT_EQ(ended, child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(no_children());
}

// The parent-death signal follows the thread that started the child, but the engine starts the
// server on a thread that ends soon after: the child must stay until the program ends.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    std::vector<std::string> args = {"-c", "exec sleep 600"};
    auto started = ChildProcess::spawn("/bin/sh", args);
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is gone from the process, any signal its end would send has been sent.
  const fs::path task = fmt::format("/proc/self/task/{}", starter);
  for (int i = 0; i < 500 && fs::exists(task); ++i) ::usleep(10'000);
  ASSERT_FALSE(fs::exists(task));
  // A child killed at the thread's end has SIGKILL pending, which wins over this SIGTERM.
  ASSERT_EQ(::kill(static_cast<pid_t>(child->id()), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(*status), "signal: 15 (SIGTERM)");
}

TEST(FreeLoopbackPort, IsBindableAgain) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_GT(*port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}
