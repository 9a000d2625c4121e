#include <fcntl.h>
#include <signal.h>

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
    stand_in.script("unready 3\n");  // "Loading model" three times first
    // A descriptor without close-on-exec must not reach the server.
    const int leaky = ::open("/dev/zero", O_RDONLY);
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), use_gpu, kQuick);
    ::close(leaky);
    ASSERT_TRUE(server) << fmt::format("{:#}", server.error());

    const std::string url = server->base_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    const std::string port = url.substr(std::string("http://127.0.0.1:").size());
    EXPECT_EQ(stand_in.args(),
              (std::vector<std::string>{"-m", stand_in.model().string(), "--host", "127.0.0.1", "--port", port, "-c",
                                        "4096", "-np", "1", "--no-webui", "-ngl", use_gpu ? "99" : "0"}));
    EXPECT_EQ(stand_in.descriptors(), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    auto health = http::get(url + "/health", 2s);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    const pid_t pid = stand_in.pid();
    EXPECT_EQ(server->process_id(), pid);
    stop(std::move(*server));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(no_children());
  }
}

TEST(LlamaServer, ChildEndingBeforeReadyFailsWithItsExitStatus) {
  test::Listener taken;
  ASSERT_NE(taken.port, 0);
  struct Case {
    std::string script;  // empty: no model file at all
    const char* error;
  } cases[] = {
      {"", "llama-server avsluttet under oppstart med exit code: 1"},
      {"exit_code 3\n", "llama-server avsluttet under oppstart med exit code: 3"},
      {"unready 2\nexit_code 1\n", "llama-server avsluttet under oppstart med exit code: 1"},
      {fmt::format("port {}\n", taken.port), "llama-server avsluttet under oppstart med exit code: 1"},
  };
  for (const auto& c : cases) {
    test::StandIn stand_in;
    if (!c.script.empty()) stand_in.script(c.script);
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, kQuick);
    ASSERT_FALSE(server) << c.script;
    EXPECT_EQ(fmt::format("{:#}", server.error()), c.error) << c.script;
    EXPECT_TRUE(no_children()) << c.script;
  }
}

TEST(LlamaServer, NoHealthyAnswerByTheDeadlineKillsTheChild) {
  // Always 503, and never any answer at all (each request then runs into its own limit).
  for (const char* script : {"unready -1\n", "hang health\n"}) {
    test::StandIn stand_in;
    stand_in.script(script);
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, HealthTiming{100ms, 5ms, 300ms});
    ASSERT_FALSE(server) << script;
    EXPECT_EQ(fmt::format("{:#}", server.error()), "llama-server ble ikke klar innen tre minutter") << script;
    EXPECT_TRUE(no_children()) << script;
  }
}

TEST(LlamaServer, MissingExecutableIsNamedOverTheSystemError) {
  test::StandIn stand_in;
  stand_in.script("");
  const std::filesystem::path exe = "/nonexistent dir/llama-server";
  auto server = start_llama_server(exe, stand_in.model(), false, kQuick);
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
    auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, kQuick);
    ASSERT_TRUE(server);
    LlamaServer moved = std::move(*server);
  }  // dropped
  EXPECT_TRUE(process_gone(stand_in.pid()));
  EXPECT_TRUE(no_children());

  auto server = start_llama_server(stand_in.exe(), stand_in.model(), false, kQuick);
  ASSERT_TRUE(server);
  const pid_t pid = stand_in.pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  stop(std::move(*server));
  EXPECT_TRUE(no_children());
}
