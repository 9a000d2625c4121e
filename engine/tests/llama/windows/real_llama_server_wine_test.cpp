// The launch and the client against llama.cpp's own llama-server built for Windows
// (scripts/llama-server.sh --windows), under Wine. The tiny models are made beforehand on the host
// (scripts/test.d/wine.sh), as Wine cannot wait for a host program such as python3.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "murla/core/http.hpp"
#include "murla/engine/llama/llama_server.hpp"
#include "../formatter_replies.hpp"
#include "../../processes.hpp"

using namespace murla;
using namespace murla::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

class RealLlamaServer : public ::testing::Test {
protected:
  void SetUp() override {
    if (env("MURLA_LLAMA_SERVER") == nullptr || env("MURLA_LLAMA_MODELS") == nullptr)
      GTEST_SKIP() << "MURLA_LLAMA_SERVER and MURLA_LLAMA_MODELS are not set; scripts/test.sh builds the real "
                      "llama-server for Windows, makes the models and sets them";
    exe_ = fs::path(env("MURLA_LLAMA_SERVER"));
    models_ = fs::path(env("MURLA_LLAMA_MODELS"));
    ASSERT_TRUE(fs::is_regular_file(models_ / "hei model.gguf")) << models_;
  }

  fs::path exe_, models_;
};

}  // namespace

TEST_F(RealLlamaServer, StartsHealthyAndStops) {
  for (bool use_gpu : {false, true}) {
    auto server = start_llama_server(exe_, models_ / "hei model.gguf", use_gpu, {});
    ASSERT_TRUE(server) << fmt::format("{:#}", server.error());
    const std::int64_t pid = server->process_id();
    auto health = http::get(server->base_url() + "/health", 2s);
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->status, 200);
    // Nothing but health without the key of this start.
    auto without = http::post_json(server->base_url() + "/v1/chat/completions", R"({"messages":[]})", 10s);
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_EQ(without->status, 401);

    stop(std::move(*server));
    EXPECT_TRUE(test::process_gone(pid));
  }
}

TEST_F(RealLlamaServer, FormatterGetsTheModelsReplyAndWarmsUp) {
  test::expect_formatter_replies(exe_, models_);
}

TEST_F(RealLlamaServer, StartEndsWithTheExitStatusWhenTheModelIsMissing) {
  auto server = start_llama_server(exe_, models_ / "no such model.gguf", false, {});
  ASSERT_FALSE(server);
  EXPECT_EQ(fmt::format("{:#}", server.error()), "llama-server avsluttet under oppstart med exit code: 1");
}
