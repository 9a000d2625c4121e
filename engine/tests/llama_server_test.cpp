/*
 * Tests start_llama_server, stop and dropping a LlamaServer against StandIn's scripted executable.
 * StandIn reports the arguments, open descriptors, pid and key it was started with, and answers
 * health checks as scripted. The tests cover the command line and the private socket folder,
 * including cleanup of sockets left by ended programs. They also cover a child ending before it is
 * ready, the health deadline, a missing executable, and stop after an outside kill. Each test
 * checks the success or the exact error text, and with no_children that no child is left running
 * or unreaped.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "murla/core/http.hpp"
#include "murla/engine/llama/llama_server.hpp"
#include "stand_in.hpp"

using namespace murla;
using namespace murla::engine;
using murla::test::no_children;
using murla::test::process_gone;
using namespace std::chrono_literals;

namespace {

// Quick polling; the deadline is far enough away never to be reached by a working start.
constexpr HealthTiming kQuick{2000ms, 5ms, 60s};

}  // namespace

TEST(LlamaServer, StartsWithTheExactCommandLineOnceHealthy) {
  for (bool use_gpu : {false, true}) {
    test::StandIn stand_in;
    // The start must keep polling through three unready answers until health returns 200.
    stand_in.script("unready 3\n");  // "Loading model" three times first
    // A descriptor without close-on-exec must not reach the server.
    const int leaky = ::open("/dev/zero", O_RDONLY);
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), use_gpu, stand_in.socket_dir(), kQuick);
    ::close(leaky);
    ASSERT_TRUE(server) << fmt::format("{:#}", server.error());

    // A Unix socket of its own in the private folder; no port, no key.
    const LlamaEndpoint endpoint = server->endpoint();  // kept beyond the server
    EXPECT_EQ(endpoint.base_url, "http://localhost");
    const std::filesystem::path socket = endpoint.via.unix_socket;
    EXPECT_EQ(socket.parent_path(), stand_in.socket_dir());
    // The name carries this process's pid; the cleanup of leftover sockets relies on that pid.
    EXPECT_TRUE(socket.filename().string().starts_with(fmt::format("llama-{}-", ::getpid()))) << socket;
    EXPECT_EQ(socket.extension(), ".sock");
    EXPECT_TRUE(endpoint.via.bearer_key.empty());
    EXPECT_EQ(stand_in.key(), "");
    struct stat folder {};
    ASSERT_EQ(::stat(stand_in.socket_dir().c_str(), &folder), 0);
    // Only the owner may enter the folder.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(stand_in.args(),
              (std::vector<std::string>{"-m", stand_in.model().string(), "--host", socket.string(), "-c", "4096", "-np",
                                        "1", "--no-webui", "-ngl", use_gpu ? "99" : "0"}));
    EXPECT_EQ(stand_in.descriptors(), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    auto health = http::get(endpoint.base_url + "/health", 2s, endpoint.via);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(endpoint.running());

    const pid_t pid = stand_in.pid();
    EXPECT_EQ(server->process_id(), pid);
    stop(std::move(*server));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(no_children());
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(endpoint.running());
  }
}

TEST(LlamaServer, TheSocketFolderIsMadePrivateOrRefused) {
  test::StandIn stand_in;
  stand_in.script("");
  // Made by someone for everyone: tightened before the socket goes in.
  std::filesystem::create_directories(stand_in.socket_dir());
  ASSERT_EQ(::chmod(stand_in.socket_dir().c_str(), 0755), 0);
  // Sockets that the servers of a program that crashed left behind go; those of a program that
  // runs stay.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto left = stand_in.socket_dir() / fmt::format("llama-{}-3.sock", ended);
  const auto running = stand_in.socket_dir() / "llama-1-0.sock";
  std::ofstream(left) << "";
  std::ofstream(running) << "";
  {
    // Starting tightens 0755 to 0700 and removes the socket of the ended pid, but not the one of
    // the running pid.
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, stand_in.socket_dir(), kQuick);
    ASSERT_TRUE(server) << fmt::format("{:#}", server.error());
    struct stat folder {};
    ASSERT_EQ(::stat(stand_in.socket_dir().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(running));
  }
  // A path too long for a socket address, and a file where the folder belongs.
  const std::filesystem::path deep = stand_in.socket_dir() / std::string(100, 'd');
  auto long_path = start_llama_server(stand_in.exe(), stand_in.model(), false, deep, kQuick);
  ASSERT_FALSE(long_path);
  EXPECT_TRUE(fmt::format("{}", long_path.error()).ends_with("er for lang til en Unix-socket"))
      << fmt::format("{}", long_path.error());
  // Someone else's folder, however closed, is not used.
  if (::geteuid() == 0) {
    const std::filesystem::path theirs = stand_in.socket_dir() / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto refused = start_llama_server(stand_in.exe(), stand_in.model(), false, theirs, kQuick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), fmt::format("mappen {} er ikke privat", theirs.string()));
  }
  // A regular file at the folder path fails with the system's ENOTDIR text, not a message of its
  // own.
  std::ofstream(stand_in.socket_dir() / "file") << "x";
  auto blocked = start_llama_server(stand_in.exe(), stand_in.model(), false, stand_in.socket_dir() / "file", kQuick);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(fmt::format("{}", blocked.error()), "Not a directory (os error 20)");
  EXPECT_TRUE(no_children());
}

// An unscripted StandIn has no model file, so its child exits with 1. The other cases exit with a
// chosen code, one of them after two unready answers.
TEST(LlamaServer, ChildEndingBeforeReadyFailsWithItsExitStatus) {
  struct Case {
    std::string script;  // empty: no model file at all
    const char* error;
  } cases[] = {
      {"", "llama-server avsluttet under oppstart med exit code: 1"},
      {"exit_code 3\n", "llama-server avsluttet under oppstart med exit code: 3"},
      {"unready 2\nexit_code 1\n", "llama-server avsluttet under oppstart med exit code: 1"},
  };
  for (const auto& c : cases) {
    test::StandIn stand_in;
    if (!c.script.empty()) stand_in.script(c.script);
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, stand_in.socket_dir(), kQuick);
    ASSERT_FALSE(server) << c.script;
    EXPECT_EQ(fmt::format("{:#}", server.error()), c.error) << c.script;
    EXPECT_TRUE(no_children()) << c.script;
  }
}

// With a 300 ms deadline both scripts run out of time. The message text stays the same whatever
// deadline is given, and the child must be killed and reaped.
TEST(LlamaServer, NoHealthyAnswerByTheDeadlineKillsTheChild) {
  // Always 503, and never any answer at all (each request then runs into its own limit).
  for (const char* script : {"unready -1\n", "hang health\n"}) {
    test::StandIn stand_in;
    stand_in.script(script);
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, stand_in.socket_dir(),
                                     HealthTiming{100ms, 5ms, 300ms});
    ASSERT_FALSE(server) << script;
    EXPECT_EQ(fmt::format("{:#}", server.error()), "llama-server ble ikke klar innen tre minutter") << script;
    EXPECT_TRUE(no_children()) << script;
  }
}

// The plain format names only the path. The {:#} format adds the operating system's cause.
TEST(LlamaServer, MissingExecutableIsNamedOverTheSystemError) {
  test::StandIn stand_in;
  stand_in.script("");
  const std::filesystem::path exe = "/nonexistent dir/llama-server";
  auto server = start_llama_server(exe, stand_in.model(), false, stand_in.socket_dir(), kQuick);
  ASSERT_FALSE(server);
  EXPECT_EQ(fmt::format("{}", server.error()), "klarte ikke å starte /nonexistent dir/llama-server");
  EXPECT_EQ(fmt::format("{:#}", server.error()),
            "klarte ikke å starte /nonexistent dir/llama-server: No such file or directory (os error 2)");
  EXPECT_TRUE(no_children());
}

TEST(LlamaServer, StopAndDropEndTheChildEvenWhenItHasEndedAlready) {
  test::StandIn stand_in;
  stand_in.script("");
  {
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, stand_in.socket_dir(), kQuick);
    ASSERT_TRUE(server);
    // Moving and then dropping, without stop, must also end and reap the child.
    LlamaServer moved = std::move(*server);
  }  // dropped
  EXPECT_TRUE(process_gone(stand_in.pid()));
  EXPECT_TRUE(no_children());

  auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, stand_in.socket_dir(), kQuick);
  ASSERT_TRUE(server);
  const pid_t pid = stand_in.pid();
  // After SIGKILL and waitid with WNOWAIT, the child has ended but is not reaped; stop must still
  // reap it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  stop(std::move(*server));
  EXPECT_TRUE(no_children());
}
