#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
