// The launch and the client against llama.cpp's own llama-server, built by
// scripts/llama-server.sh, with a tiny model made here that always gives a chosen reply.

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../processes.hpp"
#include "murla/core/http.hpp"
#include "murla/engine/llama/child_process.hpp"
#include "murla/engine/llama/llama_server.hpp"
#include "formatter_replies.hpp"

using namespace murla;
using namespace murla::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Returns the variable only when it is set and non-empty, so an empty export counts as unset in
// the skip checks.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

class RealLlamaServer : public ::testing::Test {
protected:
  // Runs once for the whole suite. Without both variables it returns early, leaving dir_ empty and
  // made_ false; SetUp then skips each test before it reaches the made_ assertion.
  static void SetUpTestSuite() {
    if (env("MURLA_LLAMA_SERVER") == nullptr || env("MURLA_GGUF_PY") == nullptr) return;
    // The server starts a thread per core it sees, whatever the affinity allows.
    cpu_set_t cpus;
    // The thread count is the number of CPUs in this process's affinity mask. Overwrite flag 0
    // keeps a value the caller already exported, while PYTHONPATH is always replaced with
    // MURLA_GGUF_PY.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
      ::setenv("LLAMA_ARG_THREADS", std::to_string(CPU_COUNT(&cpus)).c_str(), 0);
    ::setenv("PYTHONPATH", env("MURLA_GGUF_PY"), 1);

    // The folder name has spaces, so quoting of model and socket paths gets exercised. It also
    // carries the process id, and a leftover folder from an earlier process with the same id is
    // cleared first.
    dir_ = fs::temp_directory_path() / fmt::format("murla real llama {}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Both models must be made; && stops at the first failure, and the second model is then never
    // attempted.
    made_ = make_model(dir_ / "hei model.gguf", "Hei, det er meg.") &&
            make_model(dir_ / "ja model.gguf", "Ja, vi elsker dette landet.");
  }
  static void TearDownTestSuite() {
    // dir_ is empty when suite set-up returned early, and then nothing is removed.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (env("MURLA_LLAMA_SERVER") == nullptr || env("MURLA_GGUF_PY") == nullptr)
      GTEST_SKIP() << "MURLA_LLAMA_SERVER and MURLA_GGUF_PY are not set; scripts/test.sh builds the real "
                      "llama-server and sets them";
    ASSERT_TRUE(made_) << "the tiny model could not be made";
    exe_ = env("MURLA_LLAMA_SERVER");
  }
  // Each test must end with no child left, running or unreaped.
  void TearDown() override { EXPECT_TRUE(test::no_children()); }

  // Debian's python3 with numpy (not whatever python3 comes first on PATH).
  static bool make_model(const fs::path& out, const std::string& reply) {
    // Succeeds only when the script spawns, its wait yields a status equal to a
    // default-constructed ExitStatus, and the output file then exists as a regular file.
    const std::vector<std::string> args = {MURLA_TINY_MODEL_SCRIPT, out.string(), reply};
    auto child = ChildProcess::spawn("/usr/bin/python3", args);
    if (!child) return false;
    auto status = child->wait();
    return status && *status == ExitStatus{} && fs::is_regular_file(out);
  }

  // /proc/<pid>/cmdline ends each argument with a NUL, so splitting at every NUL gives argv. For
  // example "a\0-m\0x\0" becomes {"a", "-m", "x"}, and bytes after the last NUL are dropped.
  static std::vector<std::string> command_line(pid_t pid) {
    const std::string raw = test::slurp(fmt::format("/proc/{}/cmdline", pid));
    std::vector<std::string> out;
    for (std::size_t start = 0, nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(raw.substr(start, nul - start));
    return out;
  }

  static inline fs::path dir_;
  static inline bool made_ = false;
  fs::path exe_;
};

}  // namespace

TEST_F(RealLlamaServer, StartsHealthyWithTheExactCommandLineAndStops) {
  const fs::path model = dir_ / "hei model.gguf";
  // Runs once with the GPU off and once with it on; the only difference expected in the command
  // line is -ngl 0 versus 99.
  for (bool use_gpu : {false, true}) {
    auto server = start_llama_server(exe_, model, use_gpu, dir_ / "run");
    ASSERT_TRUE(server) << fmt::format("{:#}", server.error());
    const LlamaEndpoint& endpoint = server->endpoint();
    const pid_t pid = static_cast<pid_t>(server->process_id());
    // The server listens on its socket in the private folder, and nowhere else.
    EXPECT_EQ(command_line(pid),
              (std::vector<std::string>{exe_.string(), "-m", model.string(), "--host", endpoint.via.unix_socket, "-c",
                                        "4096", "-np", "1", "--no-webui", "-ngl", use_gpu ? "99" : "0"}));
    // The socket must sit directly in the run folder under dir_.
    EXPECT_EQ(fs::path(endpoint.via.unix_socket).parent_path(), dir_ / "run");
    auto health = http::get(endpoint.base_url + "/health", 2s, endpoint.via);
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->status, 200);

    // The socket path is copied first because stop takes the server by move, after which endpoint
    // refers into a moved-from object.
    const std::string socket = endpoint.via.unix_socket;
    stop(std::move(*server));
    // After stop, the process must be gone and its socket file removed.
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_FALSE(fs::exists(socket));
  }
}

TEST_F(RealLlamaServer, FormatterGetsTheModelsReplyAndWarmsUp) {
  test::expect_formatter_replies(exe_, dir_);
}

TEST_F(RealLlamaServer, StartEndsWithTheExitStatusWhenTheServerCannotServe) {
  // Another program holding the socket's address: a wrapper hands the server a path in use.
  const fs::path taken = dir_ / "taken.sock";
  // This socket is bound and listening on taken.sock, so a server handed that path cannot bind it
  // and exits.
  const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zero-initialised address keeps a
  // terminating NUL.
  taken.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const fs::path wrapper = dir_ / "socket taken.sh";
  // The wrapper rebuilds its argument list, replacing whatever follows --host with the taken path,
  // then execs the real server with the result.
  std::ofstream(wrapper) << fmt::format(
      "#!/bin/sh\n"
      "n=$#; i=0\n"
      "while [ $i -lt $n ]; do\n"
      "  a=$1; shift; i=$((i+1))\n"
      "  if [ \"$prev\" = --host ]; then a='{}'; fi\n"
      "  set -- \"$@\" \"$a\"; prev=$a\n"
      "done\n"
      "exec \"$MURLA_LLAMA_SERVER\" \"$@\"\n",
      taken.string());
  // owner_all includes the execute bit, which the server start needs to run the script.
  fs::permissions(wrapper, fs::perms::owner_all);

  struct Case {
    fs::path exe;
    fs::path model;
  } cases[] = {
      {exe_, dir_ / "no such model.gguf"},
      {wrapper, dir_ / "hei model.gguf"},
  };
  // A missing model and a socket address already in use must both end the start with exit code 1
  // and leave no child behind.
  for (const auto& c : cases) {
    auto server = start_llama_server(c.exe, c.model, false, dir_ / "run");
    ASSERT_FALSE(server) << c.exe << " " << c.model;
    EXPECT_EQ(fmt::format("{:#}", server.error()), "llama-server avsluttet under oppstart med exit code: 1")
        << c.exe << " " << c.model;
    EXPECT_TRUE(test::no_children());
  }
  ::close(holder);
}
