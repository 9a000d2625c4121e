// Where the speech model runs: the real Vulkan backend on Mesa's lavapipe (a Vulkan device on
// the processor, which ggml uses only when GGML_VK_VISIBLE_DEVICES names it), and the processor
// where Vulkan cannot be used. Each case runs speech_device_probe in a process of its own, since
// the backend is loaded once per process. The model is a tiny one with random weights whose
// decoder is steered to write one sentence, so both devices must write that sentence.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "../../bench/latency/speech_model.hpp"
#include "murla/engine/whisper_transcriber.hpp"

namespace murla::speech {
namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(MURLA_FIXTURES) / "whisper";
const fs::path vocabulary_model = fixtures / "for-tests-ggml-tiny.bin";
const fs::path jfk = fixtures / "jfk.wav";
constexpr const char* sentence = "Dette er en prøve av skjermkortet.";
constexpr const char* lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Probe {
  int status = -1;
  std::vector<std::string> logs;
  std::map<std::string, std::string> fields;  // device, fallback, text, error
  std::string output;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the probe under `prefix` (environment settings or a wrapping command).
// With `load_only` it stops once the model is loaded.
Probe probe(const std::string& prefix, const fs::path& model, bool use_gpu, bool load_only = false) {
  const std::string command =
      fmt::format("{} {} {} {} {}{} 2>/dev/null", prefix, quoted(MURLA_SPEECH_DEVICE_PROBE), quoted(model.string()),
                  quoted(jfk.string()), use_gpu ? 1 : 0, load_only ? " load" : "");
  Probe p;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return p;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) p.output += buffer;
  const int status = ::pclose(out);
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t at = 0;
  while (at < p.output.size()) {
    const std::size_t end = std::min(p.output.find('\n', at), p.output.size());
    const std::string line = p.output.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "log") p.logs.push_back(value);
    else p.fields[key] = value;
  }
  return p;
}

class SpeechDevice : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!fs::exists(vocabulary_model) || !fs::exists(jfk)) return;
    dir_ = fs::temp_directory_path() / fmt::format("murla-speech-device-{}", std::random_device{}());
    // Wide enough that the steered tokens win clearly over 51,865 others (no temperature fallback).
    const bench::ModelShape shape{"device-test", 51865, 256, 4, 1, 80};
    const bench::Dictation dictation{initial_prompt(Language::no, {}), sentence, 1, 10};
    model_ = bench::speech_model(shape, bench::natural_size(shape, vocabulary_model), dictation, vocabulary_model, dir_)
                 .file;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (model_.empty()) GTEST_SKIP() << "fixture missing: " << vocabulary_model << " or " << jfk;
  }
  static void require_lavapipe() {
    if (!fs::exists(lavapipe_icd)) GTEST_SKIP() << "Mesa's lavapipe is missing (mesa-vulkan-drivers)";
  }
  inline static fs::path dir_;
  inline static fs::path model_;
};

TEST_F(SpeechDevice, TheSameSpeechGivesTheSameTextOnTheVulkanDeviceAsOnTheProcessor) {
  require_lavapipe();
  Probe cpu = probe("", model_, false);
  ASSERT_EQ(cpu.status, 0) << cpu.output;
  EXPECT_EQ(cpu.fields["device"], "processor");
  EXPECT_EQ(cpu.logs, std::vector<std::string>{"speech model on the processor"});
  EXPECT_EQ(cpu.fields["text"], sentence);

  Probe gpu = probe(fmt::format("env VK_ICD_FILENAMES={} GGML_VK_VISIBLE_DEVICES=0", lavapipe_icd), model_, true);
  ASSERT_EQ(gpu.status, 0) << gpu.output;
  ASSERT_TRUE(gpu.fields["device"].starts_with("llvmpipe")) << gpu.output;
  EXPECT_EQ(gpu.fields.count("fallback"), 0u) << gpu.output;
  EXPECT_EQ(gpu.logs, std::vector<std::string>{"speech model on " + gpu.fields["device"]});
  EXPECT_EQ(gpu.fields["text"], sentence);
}

// Start-up succeeds on the processor, with one info line that says why (the processor's
// transcription is the case above).
TEST_F(SpeechDevice, WhereVulkanCannotBeUsedTheModelRunsOnTheProcessor) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string reason;
  };
  std::vector<Case> cases = {
      // lavapipe present but not named: ggml skips devices of the processor type.
      {"no graphics card", fmt::format("env VK_ICD_FILENAMES={}", lavapipe_icd), "no usable Vulkan device was found"},
      {"no driver", "env VK_ICD_FILENAMES=/nonexistent/icd.json GGML_VK_VISIBLE_DEVICES=0",
       "no Vulkan driver could be started"},
  };
  // The Vulkan loader gone from the system: an empty file mounted over it in a mount namespace
  // of the probe's own.
  std::error_code ec;
  const fs::path loader = fs::canonical("/usr/lib/x86_64-linux-gnu/libvulkan.so.1", ec);
  const fs::path empty = dir_ / "empty";
  std::ofstream(empty).close();
  const bool can_mount =
      !ec && std::system("unshare --mount true >/dev/null 2>&1") == 0;
  if (can_mount) {
    cases.push_back({"no Vulkan loader",
                     fmt::format("unshare --mount sh -c 'mount --bind {} {} && exec \"$0\" \"$@\"'", empty.string(),
                                 loader.string()),
                     "the Vulkan backend could not be loaded ("});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = probe(c.prefix, model_, true, true);
    ASSERT_EQ(p.status, 0) << p.output;
    EXPECT_EQ(p.fields["device"], "processor");
    EXPECT_TRUE(p.fields["fallback"].starts_with(c.reason)) << p.output;
    ASSERT_EQ(p.logs.size(), 1u) << p.output;
    EXPECT_EQ(p.logs[0], "speech model on the processor: " + p.fields["fallback"]);
  }
  if (!can_mount) GTEST_SKIP() << "no mount namespace here (needs root): the case without a Vulkan loader did not run";
}

}  // namespace
}  // namespace murla::speech
