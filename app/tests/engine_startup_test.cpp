// The engine start-up against a model hub on 127.0.0.1 (HTTPS with a test authority) serving the
// shared fixtures under the catalogue's names and sizes: the speech model is the weightless test
// model padded to the catalogue's size (support/padded_model.hpp).

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/engine_startup.hpp"
#include "murla/core/log.hpp"
#include "murla/core/models/download.hpp"
#include "support/app_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/padded_model.hpp"
#include "temp_dir.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using murla::test::TempDir;
using murla::testing::LoopbackServer;
using test::EventLog;

// The fixture files come from the build's fixture folder; SetUp skips every test when either
// whisper file is absent.
const fs::path FIXTURES = MURLA_FIXTURES;
const fs::path TINY_MODEL = FIXTURES / "whisper" / "for-tests-ggml-tiny.bin";
const fs::path VAD_FIXTURE = FIXTURES / "whisper" / "for-tests-silero-v6.2.0-ggml.bin";

// Reads a whole file in binary mode; a file that cannot be opened gives the empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}


// One HTTPS hub serves the whole suite, and its routes read the static model bytes. Each test gets
// its own data folder, AppState, event log and gate, and points the model sources at the hub.
class EngineStartup : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<TempDir>();
    cert_ = murla::testing::make_test_certificate(certs_->path());
    hub_ = std::make_unique<LoopbackServer>(cert_);
    // Only the head is kept in memory; /small adds the zeros chunk by chunk.
    tiny_ = test::padded_model_head(TINY_MODEL, models::WHISPER_SMALL.size);
    vad_ = slurp(VAD_FIXTURE);
    auto& s = hub_->server();
    s.Get("/vad", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(vad_, "application/octet-stream");
    });
    // The padded test model, its zeros streamed.
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      // held_ lets a test keep this answer waiting on the gate until the test opens it, which
      // holds a setup run in its download.
      if (held_) gate_->wait();
      const std::uint64_t size = models::WHISPER_SMALL.size;
      res.set_content_provider(size, "application/octet-stream",
                               [size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::string chunk;
                                 // Each call writes at most 1 MiB from the requested offset: the
                                 // head's bytes while the offset still falls inside tiny_, then
                                 // zeros. substr may stop short at the head's end, and resize pads
                                 // that chunk with zeros; the last chunk is only size - offset
                                 // long.
                                 const std::size_t n = std::min<std::uint64_t>(1 << 20, size - offset);
                                 if (offset < tiny_.size()) {
                                   chunk = tiny_.substr(offset, n);
                                 }
                                 chunk.resize(n, '\0');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    // /short answers in full, but with the small VAD file under the speech model's name: a
    // complete answer that is shorter than the catalogue size.
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(vad_, "application/octet-stream");
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // /cut announces the full size, writes the head once and returns false for any later offset,
      // so the connection ends before the announced length.
      res.set_content_provider(models::WHISPER_SMALL.size, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(tiny_.data(), tiny_.size());
                               });
    });
    hub_->start();
  }
  static void TearDownTestSuite() {
    // The server goes before the folder that holds its certificate.
    hub_.reset();
    certs_.reset();
  }

  void SetUp() override {
    if (!fs::exists(TINY_MODEL) || !fs::exists(VAD_FIXTURE)) GTEST_SKIP() << "whisper fixtures missing in " << FIXTURES;
    // held_ and the gate are reset for each test, because they are static and an earlier test may
    // have held or opened them.
    held_ = false;
    gate_ = std::make_unique<murla::testing::Gate>();
    state_ = test::headless_state(dir_.path());
    events_.attach(state_->app, {"status"});
    auto sources = std::make_shared<ModelSources>();
    sources->vad.url = store(hub_->url("/vad"));
    sources->small.url = store(hub_->url("/small"));
    // The extra CA file makes the download trust the hub's test authority.
    sources->transport.extra_ca_file = cert_.cert_file;
    sources_ = sources;
    state_->model_sources = sources;
    // Every test starts with the small speech model and the rules formatter; the language-model
    // test switches to local itself.
    state_->settings.model = SpeechModel::small;
    state_->settings.formatter = FormatterKind::rules;
  }
  void TearDown() override {
    // Opening the gate lets go of a /small handler that is still waiting, so no server thread
    // stays blocked after a test that held it.
    if (gate_) gate_->open();
  }

  // URLs are kept in a deque because emplace_back there never moves earlier elements. Each
  // returned view into a stored string therefore stays valid for the whole test.
  std::string_view store(std::string url) { return urls_.emplace_back(std::move(url)); }

  void install_vad() {
    fs::create_directories(state_->models_dir);
    fs::copy_file(VAD_FIXTURE, state_->models_dir / models::VAD_MODEL.file_name);
  }
  void install_speech() {
    // The speech model file is written at the catalogue size, so startup treats it as installed
    // and does not download it.
    test::write_padded_model(TINY_MODEL, state_->models_dir / models::WHISPER_SMALL.file_name,
                             models::WHISPER_SMALL.size);
  }

  std::vector<std::string> sequence() const { return events_.status_sequence(); }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ModelSources> sources_;
  EventLog events_;
  std::deque<std::string> urls_;

  static inline std::unique_ptr<TempDir> certs_;
  static inline murla::testing::TestCertificate cert_;
  static inline std::unique_ptr<LoopbackServer> hub_;
  static inline std::string tiny_, vad_;
  static inline std::atomic<bool> held_{false};
  static inline std::unique_ptr<murla::testing::Gate> gate_;
};

TEST_F(EngineStartup, FirstRunDownloadsBothFilesThenLoads) {
  load_engines(*state_);
  using ::testing::ElementsAre;
  // Both files are missing, so there is a download status for each, the VAD file first, then
  // loading and idle.
  EXPECT_THAT(sequence(), ElementsAre("loading", "downloading ggml-silero-v5.1.2.bin",
                                      "downloading ggml-nb-whisper-small-q5_0.bin", "loading", "idle"));
  // Progress counts both files together and only grows; the last report is complete.
  float last = -1;
  // Only downloading statuses carry progress; the others are skipped.
  for (const auto& json : events_.payloads("status")) {
    auto v = nlohmann::json::parse(json);
    if (v["kind"] != "downloading") continue;
    float p = v["progress"];
    EXPECT_GE(p, last);
    last = p;
  }
  // EXPECT_FLOAT_EQ allows only a few ulps, so the last progress must be 1 as a float.
  EXPECT_FLOAT_EQ(last, 1.0f);
  EXPECT_TRUE(state_->has_transcriber());
  EXPECT_EQ(fs::file_size(state_->models_dir / "ggml-nb-whisper-small-q5_0.bin"), models::WHISPER_SMALL.size);
  EXPECT_EQ(slurp(state_->models_dir / "ggml-silero-v5.1.2.bin"), vad_);
}

TEST_F(EngineStartup, EverythingInstalledLoadsWithoutDownloading) {
  install_vad();
  install_speech();
  load_engines(*state_);
  // With both files present, the sequence has two loading statuses and no download.
  EXPECT_THAT(sequence(), ::testing::ElementsAre("loading", "loading", "idle"));
  EXPECT_TRUE(state_->has_transcriber());
}

TEST_F(EngineStartup, OnlyTheVoiceModelMissingIsOneCompleteDownload) {
  install_speech();
  load_engines(*state_);
  EXPECT_THAT(sequence(), ::testing::ElementsAre("loading", "downloading ggml-silero-v5.1.2.bin", "loading", "idle"));
  auto payloads = events_.payloads("status");
  // After the last download report come only loading and idle, so payloads[size - 3] is that
  // report, and its progress is exactly 1.0.
  EXPECT_EQ(payloads[payloads.size() - 3], R"({"kind":"downloading","progress":1.0,"file":"ggml-silero-v5.1.2.bin"})");
}

TEST_F(EngineStartup, SpeechFailuresKeepTheirErrorStatus) {
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"/missing", "Kunne ikke laste ned modellen. Serveren svarte 404 for ggml-nb-whisper-small-q5_0.bin"},
      // The connection ends before the announced length: the transfer's own error.
      {"/cut", "Kunne ikke laste ned modellen. Nettverksfeil: "},
      // A complete answer that is shorter than the file.
      {"/short", "Kunne ikke laste ned modellen. Nedlastingen av ggml-nb-whisper-small-q5_0.bin ble avbrutt før "
                 "filen var komplett"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case copies the common sources and changes only the speech model's URL, so the cases do
    // not leak into one another or into sources_.
    auto sources = std::make_shared<ModelSources>(*sources_);
    sources->small.url = store(hub_->url(c.path));
    state_->model_sources = sources;
    const std::size_t before = events_.payloads("status").size();
    load_engines(*state_);
    auto payloads = events_.payloads("status");
    // The run must have emitted at least one status of its own before its last status is read.
    ASSERT_GT(payloads.size(), before);
    auto last = nlohmann::json::parse(payloads.back());
    EXPECT_EQ(last["kind"], "error");
    EXPECT_THAT(last["message"].get<std::string>(), ::testing::StartsWith(c.message));
    EXPECT_FALSE(state_->has_transcriber());
    // Still the error after the 4 s an error report would have taken.
  }
  // One sleep after all the cases covers each case's 4 s; the status it reads is the one the last
  // case left.
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  EXPECT_EQ(current_status(*state_).kind, Status::Kind::Error);
}

TEST_F(EngineStartup, ModelsFolderBlockedByAFile) {
  fs::create_directories(dir_.path());
  // A file stands where the models folder should be, so the folder cannot be made, and the write
  // fails with the system's error code.
  std::ofstream(state_->models_dir) << "x";
  load_engines(*state_);
  auto last = nlohmann::json::parse(events_.payloads("status").back());
  EXPECT_EQ(last["kind"], "error");
  EXPECT_THAT(last["message"].get<std::string>(),
              ::testing::StartsWith("Kunne ikke laste ned modellen. Kunne ikke skrive modellfilen: "));
  EXPECT_THAT(last["message"].get<std::string>(), ::testing::MatchesRegex(".*: [^:]+ \\(os error [0-9]+\\)"));
}

TEST_F(EngineStartup, ASpeechModelThatDoesNotLoad) {
  install_vad();
  fs::create_directories(state_->models_dir);
  // Text padded with zeros to the catalogue size counts as installed, so no download happens, but
  // loading it fails.
  std::ofstream(state_->models_dir / "ggml-nb-whisper-small-q5_0.bin") << "not a model";
  fs::resize_file(state_->models_dir / "ggml-nb-whisper-small-q5_0.bin", models::WHISPER_SMALL.size);
  load_engines(*state_);
  auto last = nlohmann::json::parse(events_.payloads("status").back());
  EXPECT_EQ(last["kind"], "error");
  EXPECT_THAT(last["message"].get<std::string>(),
              ::testing::StartsWith("Kunne ikke laste talemodellen. klarte ikke å laste "));
  EXPECT_FALSE(state_->has_transcriber());
}

TEST_F(EngineStartup, RequestsDuringARunMakeOneMoreRunAfterIt) {
  install_vad();
  // The /small answer waits on the gate, so this first run stops in its speech download.
  held_ = true;
  start_setup(state_);
  // The run is held in its download; requests meanwhile (a setting saved twice, a retry) are
  // remembered as one, and that run follows with the settings of its own start.
  ASSERT_TRUE(events_.wait_for_event("status {\"kind\":\"loading\"}"));
  start_setup(state_);
  {
    std::unique_lock lock(state_->settings_lock);
    state_->settings.use_gpu = false;
  }
  start_setup(state_);
  start_setup(state_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms give the later requests time to arrive before the held download is let go.
  gate_->open();
  auto idles = [](const std::vector<std::string>& ev) {
    return std::count(ev.begin(), ev.end(), "status {\"kind\":\"idle\"}");
  };
  // Two idles mean the first run and the single follow-up have ended; a third run would add a
  // third idle.
  ASSERT_TRUE(events_.wait_for([&](const auto& ev) { return idles(ev) == 2; }));
  auto done = [&] {
    std::lock_guard lock(state_->setup_lock);
    return !state_->setup_running;
  };
  // setup_running is polled under setup_lock for up to 2 s (100 × 20 ms).
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The follow-up run finds both files installed, so its part is loading, loading, idle, with no
  // download.
  EXPECT_THAT(sequence(), ::testing::ElementsAre("loading", "downloading ggml-nb-whisper-small-q5_0.bin", "loading",
                                                 "idle", "loading", "loading", "idle"));
  EXPECT_TRUE(state_->has_transcriber());
  // A request after the runs have ended starts a new one.
  start_setup(state_);
  ASSERT_TRUE(events_.wait_for([&](const auto& ev) { return idles(ev) == 3; }));
}

// A status set during the run after its own last one (a dictation starting, a pause) outlives
// the run's closing `idle`: the run ends only its own statuses.
TEST_F(EngineStartup, TheClosingIdleGivesWayToAStatusSetAfterTheRunsLast) {
  install_vad();
  // Listeners run in the emitting thread: the recording is stored right after the run's
  // `loading` that follows its download, before the run goes on to load the model.
  bool downloaded = false, pressed = false;
  // downloaded is set at the first downloading payload, and pressed makes sure the recording
  // status is set only once.
  const auto listener = state_->app.listen("status", [&](const std::string& payload) {
    if (payload.find("downloading") != std::string::npos) downloaded = true;
    if (downloaded && !pressed && payload == R"({"kind":"loading"})") {
      pressed = true;
      (void)set_status(*state_, Status::recording());
    }
  });
  start_setup(state_);
  auto done = [&] {
    std::lock_guard lock(state_->setup_lock);
    return !state_->setup_running;
  };
  ASSERT_TRUE(events_.wait_for([](const auto& ev) {
    return std::find(ev.begin(), ev.end(), R"(status {"kind":"recording"})") != ev.end();
  }));
  // Polls for up to 30 s (1500 × 20 ms), then stops listening before the checks.
  for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state_->app.unlisten(listener);
  ASSERT_TRUE(done());
  EXPECT_TRUE(state_->has_transcriber());
  EXPECT_EQ(current_status(*state_).kind, Status::Kind::Recording);
  EXPECT_EQ(sequence().back(), "recording");
}

TEST_F(EngineStartup, ALanguageModelFailureFallsBackToTheRules) {
  install_vad();
  install_speech();
  state_->settings.formatter = FormatterKind::local;
  auto sources = std::make_shared<ModelSources>(*sources_);
  // The release archive comes from /missing, so the language model's download gets a 404.
  sources->release.archive_url = store(hub_->url("/missing"));
  state_->model_sources = sources;
  log::Capture logs;
  load_engines(*state_);
  auto payloads = events_.payloads("status");
  ASSERT_GE(payloads.size(), 2u);
  // The error is the last-but-one status and idle follows it: the rules take over and the program
  // is ready.
  auto error = nlohmann::json::parse(payloads[payloads.size() - 2]);
  EXPECT_EQ(error["kind"], "error");
  EXPECT_THAT(error["message"].get<std::string>(),
              ::testing::StartsWith("Språkmodellen er ikke tilgjengelig, bruker regler. "));
  EXPECT_THAT(error["message"].get<std::string>(), ::testing::HasSubstr("Serveren svarte 404"));
  EXPECT_EQ(payloads.back(), R"({"kind":"idle"})");
  EXPECT_TRUE(state_->has_transcriber());
  std::shared_lock lock(state_->llm_lock);
  EXPECT_EQ(state_->llm, nullptr);
  bool logged = false;
  for (const auto& line : logs.lines()) {
    // Any captured line from the state target that starts with the expected prefix sets logged.
    logged |= line.target == "murla_lib::state" && line.message.starts_with("language model unavailable, using rules: ");
  }
  EXPECT_TRUE(logged);
}

// Where the speech model runs, on Mesa's lavapipe alone (VK_ICD_FILENAMES): ggml uses that device
// only when GGML_VK_VISIBLE_DEVICES names it. The Vulkan backend is loaded once per process, so
// each case sets its environment first (ctest runs each in a process of its own).
#if defined(MURLA_TEST_VULKAN)
constexpr const char* LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

TEST_F(EngineStartup, LoadsTheSpeechModelOnTheVulkanDevice) {
  if (!fs::exists(LAVAPIPE_ICD)) GTEST_SKIP() << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  ::setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
  ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  install_vad();
  install_speech();
  state_->settings.use_gpu = true;
  log::Capture logs;
  load_engines(*state_);
  EXPECT_THAT(sequence(), ::testing::ElementsAre("loading", "loading", "idle"));
  EXPECT_TRUE(state_->has_transcriber());
  // gpu_fallback stays false because the speech model found its device.
  EXPECT_FALSE(state_->gpu_fallback);
  std::vector<std::string> lines;
  for (const auto& line : logs.lines())
    if (line.target == "murla_engine::whisper" && line.level == spdlog::level::info) lines.push_back(line.message);
  // There is exactly one info line from the whisper target, and it begins with the expected device
  // line.
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::StartsWith("speech model on llvmpipe")));
}

TEST_F(EngineStartup, WithoutAUsableDeviceTheSpeechModelLoadsOnTheProcessor) {
  if (!fs::exists(LAVAPIPE_ICD)) GTEST_SKIP() << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  ::setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
  ::unsetenv("GGML_VK_VISIBLE_DEVICES");
  install_vad();
  install_speech();
  state_->settings.use_gpu = true;
  log::Capture logs;
  load_engines(*state_);
  EXPECT_THAT(sequence(), ::testing::ElementsAre("loading", "loading", "idle"));
  EXPECT_TRUE(state_->has_transcriber());
  // Without GGML_VK_VISIBLE_DEVICES no device is usable, so a load with use_gpu on falls back to
  // the processor and records it.
  EXPECT_TRUE(state_->gpu_fallback);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "murla_engine::whisper",
                            "speech model on the processor: no usable Vulkan device was found"));
  // Without the user's leave, the graphics card is not looked for: no word of a fallback.
  state_->settings.use_gpu = false;
  // A second load on the same state with use_gpu off clears gpu_fallback.
  load_engines(*state_);
  EXPECT_FALSE(state_->gpu_fallback);
}
#endif

}  // namespace
}  // namespace murla::app
