#pragma once
// A child process with no console and its standard streams on the null device, tied to the life
// of this program: on Linux it gets SIGKILL when the program ends, on Windows it runs in a job
// that is killed when the program's last handle to it closes. Used to run llama-server.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "murla/core/error.hpp"

namespace murla::engine {

// How a child ended: an exit code, or (POSIX only) the signal that killed it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  std::uint32_t code = 0;  // exit code, or signal number
  bool core_dumped = false;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 1"; a code with its top bit set (Windows NTSTATUS values) in lower-case hex,
// "exit code: 0xc0000005"; a signal as "signal: 9 (SIGKILL)", plus " (core dumped)".
std::string exit_status_text(const ExitStatus& status);

class ChildProcess {
public:
  // Starts `exe` with exactly `args` after the program name, each passed whole. The child gets
  // the null device as standard input, output and error, no other open descriptor, and this
  // program's environment with `environment` ("NAME=value" each, replacing a variable of that
  // name) and working folder. It ends when this program ends, however that happens (crash,
  // abort, kill), even when nothing stops it. An error is the system's error text.
  static Result<ChildProcess> spawn(const std::filesystem::path& exe, std::span<const std::string> args,
                                    std::span<const std::string> environment = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the handles. A child still running is killed first; on POSIX the ended child is
  // reaped, so nothing of it is left behind.
  ~ChildProcess();

  // The exit status when the child has ended, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Ends the child at once (SIGKILL; TerminateProcess with exit code 1 on Windows). Killing a
  // child that has already ended is no error.
  Result<void> kill();
  // Waits without a time limit until the child has ended.
  Result<ExitStatus> wait();

  std::int64_t id() const noexcept;

private:
  ChildProcess() = default;
  void close() noexcept;

#ifdef _WIN32
  void* process_ = nullptr;
  void* thread_ = nullptr;
  std::uint32_t pid_ = 0;
#else
  int pid_ = -1;
#endif
  std::optional<ExitStatus> status_;  // once the child has ended and been reaped
};

}  // namespace murla::engine
