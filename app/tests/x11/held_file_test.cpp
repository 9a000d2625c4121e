// A file of the program's that could be neither read nor set aside at the start (its folder
// allowed no renaming then) is never written over in that run, even once the folder allows it
// again: the user is told once, in the log and as the error status of the overview's card.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "program_run.hpp"
#include "state/pipeline.hpp"
#include "state/status.hpp"
#include "support/app_fixture.hpp"
#include "temp_dir.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;

constexpr uid_t NOBODY = 65534;

class FixedTranscriber final : public speech::Transcriber {
public:
  Result<speech::Transcript> transcribe(std::span<const float>, Language, std::span<const std::string>) const override {
    return speech::Transcript{"hei der", 5};
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `body` in a process of its own, as an unprivileged user when this one is root: a folder
// without write permission stops root from nothing. Returns the exit status.
int in_unprivileged_process(const fs::path& tree, const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::lchown(tree.c_str(), NOBODY, NOBODY), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
    }
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(90);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void dictate(const std::shared_ptr<AppState>& st) {
  const StatusStamp stamp = set_status(*st, Status::recording());
  run_pipeline(audio::Recording{std::vector<float>(16000, 0.0f), 16000, 1}, st, stamp);
}

void save(const std::shared_ptr<AppState>& st) {
  Settings settings;
  settings.onboarded = true;
  EXPECT_EQ(save_settings(st, settings),
            "Innstillingene kan ikke lagres: settings.json kunne verken leses eller flyttes til side, "
            "så filen blir stående urørt.");
}

TEST(HeldFile, AFileThatCouldNeitherBeReadNorSetAsideIsNotWrittenOverInThatRun) {
  struct Case {
    const char* file;
    const char* target;  // of the reader's log line
    void (*write)(const std::shared_ptr<AppState>&);
    const char* notice;
  };
  const Case cases[] = {
      {"settings.json", "murla_core::settings", save,
       "Innstillingene kan ikke lagres: settings.json kunne verken leses eller flyttes til side, så filen blir "
       "stående urørt."},
      {"history.json", "murla_core::history", dictate,
       "Historikken lagres ikke: history.json kunne verken leses eller flyttes til side, så filen blir stående "
       "urørt."},
      {"stats.json", "murla_core::stats", dictate,
       "Statistikken lagres ikke: stats.json kunne verken leses eller flyttes til side, så filen blir stående "
       "urørt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir home;
    test::prepare_data_folder(home.path(), true);
    const fs::path folder = test::data_folder_in(home.path());
    std::ofstream(folder / "settings.json") << R"({"model":"small","formatter":"rules","onboarded":true,)"
                                            << R"("paste_enabled":false})";
    const std::string unreadable = "{\"kept\": as it was\n";
    std::ofstream(folder / c.file, std::ios::binary) << unreadable;

    const int status = in_unprivileged_process(home.path(), [&] {
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
      fs::create_directories(home.path() / "cache");
      const fs::path runtime = home.path() / "runtime";
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      // Nothing leaves the machine: the model downloads of the default settings fail at once.
      ::setenv("https_proxy", "http://127.0.0.1:9", 1);
      ::setenv("no_proxy", "", 1);
      // Read and enter, no write: nothing in the folder can be renamed.
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
      log::Capture capture;
      test::EventLog events;
      int code = test::run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
        events.attach(app, {"status"});
        // The files were read at the start; from here on a write would go through.
        fs::permissions(folder, fs::perms::owner_all);
        if (c.write == dictate) {
          EXPECT_TRUE(test::eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }, 120s));
          std::unique_lock lock(st->transcriber_lock);
          st->transcriber = std::make_shared<FixedTranscriber>();
        }
        c.write(st);
        c.write(st);
        return 0;
      });
      EXPECT_EQ(code, 0);
      const std::string error = json::compact(json::Value{{"kind", "error"}, {"message", c.notice}});
      const auto statuses = events.payloads("status");
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), error), 1) << ::testing::PrintToString(statuses);
      const auto lines = capture.lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const auto& l) { return l.target == "murla_lib::state" && l.message == c.notice; }),
                1);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const auto& l) {
                                return l.target == c.target && l.message.find("could not set it aside either") !=
                                                                     std::string::npos;
                              }),
                1);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(folder / c.file), unreadable);
  }
}

}  // namespace
}  // namespace murla::app
