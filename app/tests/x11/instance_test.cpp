// The program itself, started as a child on the test display: one running copy per user and
// data folder, the main window on a desktop without a tray host, and X11 whatever display
// backend the session asks GTK for.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.hpp"
#include "temp_dir.hpp"
#include "x11_session.hpp"
#include "x_probe.hpp"

extern char** environ;

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;

constexpr int MAIN_MIN_WIDTH = 400;  // the main window, not the overlay (both are "Murla")

pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& set, const fs::path& err,
            int fd3 = -1) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status once the child has ended within `limit` (128 + signal for a signal).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program on the display of `env` (the test display unless it says otherwise), ended at the
// end of the scope.
class Program {
public:
  Program(const fs::path& data_home, const fs::path& err, std::map<std::string, std::string> env = {},
          std::vector<std::string> argv = {MURLA_PROGRAM})
      : err_(err) {
    env["XDG_DATA_HOME"] = data_home.string();
    env["MURLA_LOG"] = "info,murla_lib::state=debug,murla_platform=debug";
    pid_ = spawn(std::move(argv), env, err);
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(pid_, 10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool logged(const std::string& text) const { return slurp(err_).find(text) != std::string::npos; }
  std::string log() const { return slurp(err_); }
  std::optional<int> ended_within(std::chrono::milliseconds limit) {
    auto code = wait_exit(pid_, limit);
    ended_ = code.has_value();
    return code;
  }
  std::optional<int> quit() {
    ::kill(pid_, SIGTERM);
    return ended_within(10s);
  }
  bool ended() {
    if (!ended_) ended_ = wait_exit(pid_, 0ms).has_value();
    return ended_;
  }
  void ask_to_quit() const { ::kill(pid_, SIGTERM); }

private:
  fs::path err_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// A display server of the test's own, without window manager or tray.
class PrivateXvfb {
public:
  PrivateXvfb(const fs::path& log) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // -noreset: the test's own probes connect and leave; with no client left the server would
    // reset, and the program, starting meanwhile, could not open the display.
    pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"},
                 {}, log, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

bool idle(const Program& p) { return p.logged(R"(status {"kind":"idle"})"); }

TEST(OneCopy, ASecondStartShowsTheFirstsWindowAndEndsWhileTheFirstKeepsItsHook) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  Program first(home.path(), home.path() / "first.err");
  ASSERT_TRUE(test::eventually([&] { return idle(first); }, 60s)) << first.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(test::window_shown("Murla", MAIN_MIN_WIDTH));

  Program second(home.path(), home.path() / "second.err");
  EXPECT_EQ(second.ended_within(20s), 0) << second.log();
  EXPECT_TRUE(test::eventually([] { return test::window_shown("Murla", MAIN_MIN_WIDTH); }, 10s));

  // The first copy still holds the key: a dictation starts.
  platform::testing::XSession x;
  x.down("Control_R");
  EXPECT_TRUE(test::eventually([&] { return first.logged(R"(status {"kind":"recording"})"); }, 10s)) << first.log();
  x.up("Control_R");
  EXPECT_EQ(first.quit(), 0) << first.log();
}

// A later start meets a running copy that cannot show its window: one whose event loop has ended
// (it is quitting) goes away soon, and the later start goes on in its place; one whose loop hangs
// stays, and the later start says so and fails. It never ends as if the window had been shown.
TEST(OneCopy, ALaterStartThatWasNotShownTheWindowGoesOnOrSaysSo) {
  struct Case {
    const char* first;  // how the running copy is stuck (stuck_copy's mode)
    bool goes_on;       // the later start becomes the running copy
  };
  const Case cases[] = {{"ending", true}, {"hanging", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir home;
    test::prepare_data_folder(home.path(), true);
    const fs::path release = home.path() / "release";
    Program first(home.path(), home.path() / "first.err", {}, {MURLA_STUCK_COPY, c.first, release.string()});
    if (c.goes_on) {
      ASSERT_TRUE(test::eventually([&] { return idle(first); }, 60s)) << first.log();
      first.ask_to_quit();
    }
    ASSERT_TRUE(test::eventually([&] { return first.logged(std::string(c.first) + "\n"); }, 20s)) << first.log();

    Program later(home.path(), home.path() / "later.err");
    if (c.goes_on) {
      // The running copy refused; the later start waits for it to end.
      ASSERT_TRUE(test::eventually([&] { return later.logged("waiting") || later.ended(); }, 60s)) << later.log();
      ASSERT_FALSE(later.ended()) << later.log();
      std::ofstream(release) << "go\n";
      EXPECT_EQ(first.ended_within(20s), 0) << first.log();
      EXPECT_TRUE(test::eventually([&] { return idle(later) || later.ended(); }, 60s)) << later.log();
      EXPECT_FALSE(later.ended()) << later.log();
      EXPECT_EQ(later.quit(), 0) << later.log();
    } else {
      auto code = later.ended_within(60s);
      ASSERT_TRUE(code.has_value()) << later.log();
      EXPECT_NE(*code, 0) << later.log();
      EXPECT_TRUE(later.logged("Murla is running already, but it did not answer")) << later.log();
      std::ofstream(release) << "go\n";
      EXPECT_EQ(first.quit(), 0) << first.log();
    }
  }
}

// The claim on the data folder comes before the setup step: a first start must not make the
// folder open to others in between (the setup step would then tighten it and say so).
TEST(OneCopy, AFirstStartMakesTheDataFolderPrivateFromTheStart) {
  TempDir home;
  const mode_t old_mask = ::umask(022);
  Program program(home.path(), home.path() / "murla.err");
  ::umask(old_mask);
  ASSERT_TRUE(test::eventually([] { return test::window_shown("Murla", MAIN_MIN_WIDTH); }, 30s)) << program.log();
  const fs::path folder = test::data_folder_in(home.path());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_FALSE(program.logged("private to its owner")) << program.log();
  EXPECT_EQ(program.quit(), 0) << program.log();
}

TEST(OneCopy, ADesktopWithoutATrayHostShowsTheMainWindow) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  PrivateXvfb bare(home.path() / "xvfb.log");
  ASSERT_FALSE(bare.display().empty()) << slurp(home.path() / "xvfb.log");
  Program program(home.path(), home.path() / "murla.err", {{"DISPLAY", bare.display()}});
  EXPECT_TRUE(test::eventually([&] { return test::window_shown("Murla", MAIN_MIN_WIDTH, bare.display().c_str()); },
                               30s))
      << program.log();
  EXPECT_EQ(program.quit(), 0) << program.log();
}

TEST(OneCopy, TheWindowsGoToX11WhicheverBackendTheSessionAsksFor) {
  if (!fs::exists("/usr/bin/broadwayd")) GTEST_SKIP() << "broadwayd (libgtk-3-bin) missing";
  TempDir home;
  test::prepare_data_folder(home.path(), false);  // the onboarding shows the main window
  const fs::path runtime = home.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // Another display backend of GTK's that is running: a session that prefers it would have
  // the windows there, away from the X display where the hotkey and the paste work.
  const std::string broadway = ":" + std::to_string(40 + ::getpid() % 50);
  pid_t daemon = spawn({"/usr/bin/broadwayd", "--address", "127.0.0.1", "--port",
                        std::to_string(18000 + ::getpid() % 1000), broadway},
                       {{"XDG_RUNTIME_DIR", runtime.string()}}, home.path() / "broadwayd.log");
  ASSERT_GT(daemon, 0);
  std::this_thread::sleep_for(300ms);
  {
    Program program(home.path(), home.path() / "murla.err",
                    {{"GDK_BACKEND", "broadway"}, {"BROADWAY_DISPLAY", broadway}, {"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_TRUE(test::eventually([] { return test::window_shown("Murla", MAIN_MIN_WIDTH); }, 30s)) << program.log();
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

}  // namespace
}  // namespace murla::app
