// llama-server's process on Linux. The child must not outlive the program however the program
// ends (a crash, abort, a kill during the health wait), so it gets SIGKILL as its parent-death
// signal before the exec. That signal fires when the *thread* that started the child ends, not
// the process; so every child is started from one launcher thread that lives as long as the
// process.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "murla/core/thread.hpp"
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

// What the child needs between the clone and the exec; it shares our memory until the exec, so
// it reports a failure back through `error`.
struct ExecRequest {
  const char* program;
  char* const* argv;
  char* const* envp;
  pid_t parent;
  int error = 0;
};

// Runs in the child, in our memory and on its own small stack, until execve: only system calls.
int exec_child(void* arg) {
  auto* r = static_cast<ExecRequest*>(arg);
  // Handlers of ours must not run here: back to the defaults before signals are let in again.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    r->error = errno;
    ::_exit(127);
  }
  // Had the program ended before the signal was set, the child would already belong to another.
  if (::getppid() != r->parent) ::_exit(127);

  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    r->error = errno;
    ::_exit(127);
  }
  // Sockets and files of this program that lack close-on-exec must not live on in the server.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r->program, r->argv, r->envp);
  r->error = errno;
  ::_exit(127);
}

// Starts the child: a clone that shares our memory and holds the calling thread until the exec,
// as posix_spawn does, so nothing of this (possibly large) process is copied.
Result<pid_t> clone_and_exec(const char* program, char* const* argv, char* const* envp) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno_error(errno));
  ExecRequest request{program, argv, envp, ::getpid()};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(&exec_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &request);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return std::unexpected(errno_error(clone_errno));
  if (request.error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_error(request.error));
  }
  return pid;
}

// The one thread every child is started from. It never ends, so a child's parent-death signal
// comes only when the whole program ends. Never destroyed: it is in use until the process exits.
class Launcher {
public:
  static Result<Launcher*> get() {
    static std::mutex m;
    static Launcher* launcher = nullptr;
    std::lock_guard lock(m);
    if (launcher != nullptr) return launcher;
    auto* l = new Launcher;
    // The thread takes no signals of the process; the children it starts get an empty mask.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([l] {
        name_this_thread("murla-launcher");
        l->run();
      }).detach();
    } catch (const std::system_error& e) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      delete l;
      return std::unexpected(io_error(e.code()));
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    launcher = l;
    return launcher;
  }

  Result<pid_t> spawn(const char* program, char* const* argv, char* const* envp) {
    std::optional<Result<pid_t>> result;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] {
      auto pid = clone_and_exec(program, argv, envp);
      std::lock_guard done(mutex_);
      result = std::move(pid);
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }

private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& exe, std::span<const std::string> args,
                                         std::span<const std::string> environment) {
  std::string program = exe.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // This program's environment, less the variables that `environment` sets.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    if (std::ranges::none_of(environment, [&](const std::string& x) { return name_of(x) == name; })) envp.push_back(*e);
  }
  for (const std::string& x : environment) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);

  auto launcher = Launcher::get();
  if (!launcher) return std::unexpected(launcher.error());
  auto pid = (*launcher)->spawn(program.c_str(), argv.data(), envp.data());
  if (!pid) return std::unexpected(pid.error());

  ChildProcess child;
  child.pid_ = *pid;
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
