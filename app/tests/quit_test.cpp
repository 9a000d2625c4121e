// The program's end while a dictation is being transcribed: the process ends with the loop's
// exit code, never with a crash from libraries torn down under the transcription.

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path FIXTURES = MURLA_FIXTURES;

TEST(Quit, WhileTranscribingEndsWithTheExitCodeEveryTime) {
  const fs::path model = FIXTURES / "whisper" / "for-tests-ggml-tiny.bin";
  const fs::path vad = FIXTURES / "whisper" / "for-tests-silero-v6.2.0-ggml.bin";
  const fs::path speech = FIXTURES / "whisper" / "jfk.wav";
  if (!fs::exists(model) || !fs::exists(vad) || !fs::exists(speech)) GTEST_SKIP() << "fixtures missing in " << FIXTURES;
  constexpr int RUNS = 50;
  int crashed = 0;
  for (int run = 0; run < RUNS; ++run) {
    // The end falls into every stage of the work: detection, encoding, decoding.
    std::string delay = std::to_string((run * 37) % 400);
    std::string exe = MURLA_QUIT_HELPER;
    std::string m = model.string(), v = vad.string(), s = speech.string();
    char* argv[] = {exe.data(), m.data(), v.data(), s.data(), delay.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the transcriber did not start";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++crashed;
      ADD_FAILURE() << "run " << run << " after " << delay << " ms: "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status)));
    }
  }
  EXPECT_EQ(crashed, 0) << "of " << RUNS;
}

}  // namespace
