// The local-language-model stage of the engine start-up with llama.cpp's own llama-server (built by
// scripts/llama-server.sh): its release archive is made here from that server, the "language
// model" is a tiny model that always gives one reply, and both come from a hub on 127.0.0.1.

#include <sched.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/engine_startup.hpp"
#include "murla/engine/llama/child_process.hpp"
#include "state/pipeline.hpp"
#include "support/app_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/padded_model.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using murla::test::TempDir;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

class ReturnsText final : public speech::Transcriber {
public:
  Result<speech::Transcript> transcribe(std::span<const float>, Language, std::span<const std::string>) const override {
    return speech::Transcript{"hei det er meg", 3};
  }
};

TEST(EngineStartupLlama, TheLocalModelIsFetchedStartedAndFormatsADictation) {
  if (env("MURLA_LLAMA_SERVER") == nullptr || env("MURLA_GGUF_PY") == nullptr)
    GTEST_SKIP() << "MURLA_LLAMA_SERVER and MURLA_GGUF_PY are not set; scripts/test.sh sets them";
  const fs::path fixtures = MURLA_FIXTURES;
  if (!fs::exists(fixtures / "whisper" / "for-tests-ggml-tiny.bin")) GTEST_SKIP() << "fixtures missing";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    ::setenv("LLAMA_ARG_THREADS", std::to_string(CPU_COUNT(&cpus)).c_str(), 0);
  ::setenv("PYTHONPATH", env("MURLA_GGUF_PY"), 1);

  TempDir dir;
  const fs::path gguf = dir / "tiny.gguf";
  const std::vector<std::string> args = {MURLA_TINY_MODEL_SCRIPT, gguf.string(), "Hei, det er meg."};
  auto maker = engine::ChildProcess::spawn("/usr/bin/python3", args);
  ASSERT_TRUE(maker);
  ASSERT_TRUE(maker->wait());
  ASSERT_TRUE(fs::exists(gguf));

  const fs::path archive_path = dir / "release.tar.gz";
  using Type = murla::test::ArchiveEntry::Type;
  murla::test::write_archive(archive_path, murla::test::ArchiveFormat::tar_gz,
                             {{Type::file, "llama-b1/llama-server", slurp(env("MURLA_LLAMA_SERVER")), 0755}});
  static std::string archive = slurp(archive_path);
  static std::string model = slurp(gguf);

  auto cert = murla::testing::make_test_certificate(dir.path());
  murla::testing::LoopbackServer hub(cert);
  hub.server().Get("/release", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  hub.server().Get("/model", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  hub.start();
  const std::string release_url = hub.url("/release"), model_url = hub.url("/model");
  const std::string digest = sha256_hex(archive);

  auto state = test::headless_state(dir / "data");
  test::EventLog events;
  events.attach(state->app, {"status", "history"});
  auto sources = std::make_shared<ModelSources>();
  sources->release = {"b1", release_url, "tar.gz", "llama-b1/llama-server", archive.size(), digest};
  sources->language_model = {models::LANGUAGE_MODEL.file_name, model_url, model.size()};
  sources->transport.extra_ca_file = cert.cert_file;
  state->model_sources = sources;
  state->settings.model = SpeechModel::small;
  state->settings.formatter = FormatterKind::local;
  state->settings.paste_enabled = false;
  test::write_padded_model(fixtures / "whisper" / "for-tests-ggml-tiny.bin",
                           state->models_dir / models::WHISPER_SMALL.file_name, models::WHISPER_SMALL.size);
  fs::copy_file(fixtures / "whisper" / "for-tests-silero-v6.2.0-ggml.bin",
                state->models_dir / models::VAD_MODEL.file_name);

  load_engines(*state);

  EXPECT_THAT(events.status_sequence(), ::testing::ElementsAre("loading", "loading", "downloading llama.cpp",
                                          "downloading Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "loading", "idle"));
  {
    std::shared_lock lock(state->llm_lock);
    ASSERT_NE(state->llm, nullptr);
  }
  std::int64_t pid;
  {
    std::lock_guard lock(state->llama_server_lock);
    ASSERT_TRUE(state->llama_server.has_value());
    pid = state->llama_server->process_id();
  }

  // A dictation is tidied by the model (its fixed reply is a plausible tidying of the text).
  {
    std::unique_lock lock(state->transcriber_lock);
    state->transcriber = std::make_shared<ReturnsText>();
  }
  audio::Recording rec;
  rec.samples.assign(16'000, 0.0f);
  rec.sample_rate = 16'000;
  rec.channels = 1;
  run_pipeline(std::move(rec), state);
  auto history = json::parse_strict(slurp(state->history_path));
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ((*history)[0]["formatted"], "Hei, det er meg.");

  // Switching to the rules stops the server and empties both slots.
  state->settings.formatter = FormatterKind::rules;
  load_engines(*state);
  {
    std::shared_lock lock(state->llm_lock);
    EXPECT_EQ(state->llm, nullptr);
  }
  {
    std::lock_guard lock(state->llama_server_lock);
    EXPECT_FALSE(state->llama_server.has_value());
  }
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(events.payloads("status").back(), R"({"kind":"idle"})");
}

}  // namespace
}  // namespace murla::app
