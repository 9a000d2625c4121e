// The program itself, started as a child: start-ups that cannot go on stop with their message on
// stderr and a failure status.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using murla::test::TempDir;

// exit_status stays -1 when the child could not be spawned; a child ended by a signal gets 128 +
// the signal number, so callers can tell it from an exit code.
struct Outcome {
  int exit_status = -1;
  std::string err;
};

// Runs the program with the environment changed by `set` (an empty value removes the variable).
Outcome run_murla(const std::map<std::string, std::string>& set, const fs::path& scratch) {
  // Starts from a copy of this process's environment, so the child inherits everything the test
  // does not change; entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty value erases the variable, which is how a case makes HOME or DISPLAY absent rather
  // than set to "".
  for (const auto& [k, v] : set) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  fs::path err_file = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties stderr.txt on each run, so a case sharing the scratch folder reads only its
  // own child's output.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = MURLA_PROGRAM;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid;
  Outcome out;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(err_file);
  out.err.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

TEST(OrderlyStop, EachWithItsMessageAndAFailureStatus) {
  TempDir scratch;
  fs::path blocked = scratch.path() / "blocked";
  fs::create_directories(blocked);
  // A plain file at the data folder's path makes creating the folder fail with ENOTDIR (os error
  // 20).
  std::ofstream(blocked / "no.vorn.murla") << "a file where the data folder belongs";

  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {"data folder blocked by a file",
       {{"XDG_DATA_HOME", blocked.string()}},
       "Failed to setup app: error encountered during setup hook: Not a directory (os error 20)\n"},
      {"no data folder at all",
       {{"XDG_DATA_HOME", ""}, {"HOME", ""}},
       "Failed to setup app: error encountered during setup hook: unknown path\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = run_murla(c.env, scratch.path());
    EXPECT_NE(out.exit_status, 0);
    EXPECT_LT(out.exit_status, 128) << "ended by a signal";
    // Guards the substr below: a shorter stderr would make the tail comparison start before the
    // beginning of the string.
    ASSERT_GE(out.err.size(), c.message.size()) << out.err;
    // Only the tail is compared, because other output may come before the final message.
    EXPECT_EQ(out.err.substr(out.err.size() - c.message.size()), c.message) << out.err;
  }
}

TEST(OrderlyStop, NoDisplayStopsBuildingTheApplication) {
  TempDir scratch;
  Outcome out = run_murla({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", scratch.path().string()}},
                          scratch.path());
  EXPECT_NE(out.exit_status, 0);
  EXPECT_LT(out.exit_status, 128);
  EXPECT_NE(out.err.find("error while building Murla: "), std::string::npos) << out.err;
  // Building stops before the setup step, so the data folder is never created.
  EXPECT_FALSE(fs::exists(scratch.path() / "no.vorn.murla"));
}

}  // namespace
