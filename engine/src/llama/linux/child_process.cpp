#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "murla/engine/llama/child_process.hpp"

extern char** environ;

namespace murla::engine {
namespace {

Error errno_error(int err) { return io_error(std::error_code(err, std::system_category())); }

ExitStatus decode(int st) {
  if (WIFSIGNALED(st))
    return {ExitStatus::Kind::Signaled, static_cast<std::uint32_t>(WTERMSIG(st)), WCOREDUMP(st) != 0};
  return {ExitStatus::Kind::Exited, static_cast<std::uint32_t>(WEXITSTATUS(st)), false};
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& exe, std::span<const std::string> args) {
  std::string program = exe.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(errno_error(rc));
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets and files of this program that lack close-on-exec must not live on in the server.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errno_error(rc));

  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close(); }

void ChildProcess::close() noexcept {
  if (pid_ < 0) return;
  if (!status_) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (pid_ < 0) return std::unexpected(Error("no child process"));
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode(st);
  return status_;
}

Result<void> ChildProcess::kill() {
  // Until it is reaped the pid stays ours, so the signal cannot reach another process.
  if (pid_ < 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_error(errno));
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ < 0) return std::unexpected(Error("no child process"));
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error(errno));
  status_ = decode(st);
  return *status_;
}

std::int64_t ChildProcess::id() const noexcept { return pid_; }

}  // namespace murla::engine
