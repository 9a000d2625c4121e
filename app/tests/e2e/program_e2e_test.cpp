// The program itself on the test desktop (Xvfb, window manager, PulseAudio): right Ctrl held with
// XTest while speech made with espeak-ng plays into the test microphone, then held in silence. The
// weightless test model stands in for the speech model, so what it recognises is not checked, only
// the way through and what the voice-activity model found, which the program logs at debug level.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../x11/program_run.hpp"
#include "support/heard_audio.hpp"
#include "temp_dir.hpp"
#include "x11_session.hpp"

extern char** environ;

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;

class Program {
public:
  Program(const fs::path& data_home, const fs::path& err_file) : err_file_(err_file) {
    std::vector<std::string> strings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("MURLA_LOG=")) continue;
      strings.push_back(kv);
    }
    strings.push_back("XDG_DATA_HOME=" + data_home.string());
    strings.push_back("MURLA_LOG=info,murla_lib::state=debug,murla_engine::whisper=debug");
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The release package's test runs these tests again on the program it packed.
    const char* packed = std::getenv("MURLA_E2E_PROGRAM");
    std::string exe = packed && *packed ? packed : MURLA_PROGRAM;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string err() const {
    std::ifstream in(err_file_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The status lines the program logged, as their JSON.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    std::string text = err();
    const std::string marker = "status {";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at + 7, end - at - 7));
    }
    return out;
  }

private:
  fs::path err_file_;
  pid_t pid_ = -1;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(EndToEnd, HoldSpeakReleaseGoesThroughRecognitionBackToIdle) {
  if (!fs::exists(test::FIXTURES / "whisper" / "for-tests-ggml-tiny.bin")) GTEST_SKIP() << "fixtures missing";
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  fs::path speech = home.path() / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -v nb -s 140 -w '" + speech.string() +
                         "' 'Hei, dette er en prøve av diktering på norsk. Vi snakker en stund.'")
                            .c_str()),
            0);

  // espeak-ng writes 16-bit mono at 22,050 Hz after a 44-byte header.
  const double sentence_seconds = static_cast<double>(fs::file_size(speech) - 44) / (2 * 22050);

  Program program(home.path(), home.path() / "murla.err");
  ASSERT_TRUE(test::eventually([&] { return contains(program.statuses(), R"({"kind":"idle"})"); }, 60s))
      << program.err();

  platform::testing::XSession x;
  x.down("Control_R");
  ASSERT_TRUE(test::eventually([&] { return contains(program.statuses(), R"({"kind":"recording"})"); }, 10s))
      << program.err();
  ASSERT_EQ(std::system(("paplay --device=micfeed '" + speech.string() + "'").c_str()), 0);
  x.up("Control_R");

  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = program.statuses();
        return s.size() >= 3 && s.back() == R"({"kind":"idle"})" && contains(s, R"({"kind":"transcribing"})");
      },
      60s))
      << program.err();
  auto s = program.statuses();
  auto rec = std::find(s.begin(), s.end(), R"({"kind":"recording"})");
  ASSERT_NE(rec, s.end());
  EXPECT_EQ(*(rec + 1), R"({"kind":"transcribing"})");

  // The sentence is speech, most of it; the pauses between its words and around it are not.
  auto found = test::speech_detections(program.err());
  ASSERT_EQ(found.size(), 1u) << program.err();
  EXPECT_GE(found[0].segments, 1) << program.err();
  EXPECT_GT(found[0].speech_seconds, 0.8 * sentence_seconds) << program.err();
  EXPECT_LE(found[0].speech_seconds, found[0].seconds) << program.err();

  // Held in silence: no speech.
  const std::size_t before = s.size();
  x.down("Control_R");
  ASSERT_TRUE(test::eventually([&] { return program.statuses().size() > before; }, 10s)) << program.err();
  std::this_thread::sleep_for(1s);
  x.up("Control_R");
  ASSERT_TRUE(test::eventually([&] { return test::speech_detections(program.err()).size() == 2 && program.statuses().back() == R"({"kind":"idle"})"; }, 60s))
      << program.err();
  found = test::speech_detections(program.err());
  EXPECT_EQ(found[1].segments, 0) << program.err();
  EXPECT_EQ(found[1].speech_seconds, 0.0) << program.err();
  EXPECT_GT(found[1].seconds, 0.9) << program.err();

  EXPECT_TRUE(program.running()) << program.err();
  EXPECT_EQ(program.err().find("error"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace murla::app
