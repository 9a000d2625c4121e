// The program's end while a dictation is being transcribed: the process ends with the loop's
// exit code, never with a crash from libraries torn down under the transcription.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace murla::app {
namespace {

namespace fs = std::filesystem;

// Runs the quit helper 50 times, each with its quit delay falling at a different point of a
// transcription, and counts every run that does not end with exit code 0.
TEST(Quit, WhileTranscribingEndsWithTheExitCodeEveryTime) {
  const fs::path model = test::FIXTURES / "whisper" / "for-tests-ggml-tiny.bin";
  const fs::path vad = test::FIXTURES / "whisper" / "for-tests-silero-v6.2.0-ggml.bin";
  const fs::path speech = test::FIXTURES / "whisper" / "jfk.wav";
  if (!fs::exists(model) || !fs::exists(vad) || !fs::exists(speech)) {
    GTEST_SKIP() << "fixtures missing in " << test::FIXTURES;
  }
  murla::test::TempDir home;
  test::prepare_data_folder(home.path(), true);
  std::vector<std::string> env_strings;
  // Copies the environment without any inherited XDG_DATA_HOME, then sets it to the temporary
  // home, so the helper uses the prepared data folder.
  for (char** e = environ; *e; ++e) {
    if (!std::string(*e).starts_with("XDG_DATA_HOME=")) env_strings.emplace_back(*e);
  }
  env_strings.push_back("XDG_DATA_HOME=" + home.path().string());
  // envp points into env_strings, which must not change after this, or the pointers would be left
  // dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  constexpr int RUNS = 50;
  int crashed = 0;
  // The delay is (run × 37) mod 400 ms, spread across 0 to 399 ms; for example, run 11 gives 407
  // mod 400, which is 7 ms.
  for (int run = 0; run < RUNS; ++run) {
    // The end falls into every stage of the work: detection, encoding, decoding.
    std::string delay = std::to_string((run * 37) % 400);
    std::string exe = MURLA_QUIT_HELPER;
    std::string m = model.string(), v = vad.string(), s = speech.string();
    // posix_spawn takes non-const char*, so the arguments come from local string copies that
    // outlive the spawn.
    char* argv[] = {exe.data(), m.data(), v.data(), s.data(), delay.data(), nullptr};
    const fs::path err = home.path() / "quit.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to quit.err, truncated for each run so that the log holds only that
    // run's output.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(err);
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    // Exit code 2 means the transcription never started, so the run could not test anything; the
    // whole test stops here.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the transcriber did not start: " << log;
    // A signal, or a normal exit with any code other than 0, both count as a crash.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++crashed;
      ADD_FAILURE() << "run " << run << " after " << delay << " ms: "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status)))
                    << "\n" << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
  }
  // Reports the crash count out of the 50 runs.
  EXPECT_EQ(crashed, 0) << "of " << RUNS;
}

}  // namespace
}  // namespace murla::app
