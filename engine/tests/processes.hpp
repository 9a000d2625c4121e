#pragma once
// Checks on child processes and a loopback listener, shared by the tests of the engine.

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>
#include <filesystem>
#include <string>

#include "murla/core/fs.hpp"

namespace murla::test {

// What a child wrote to a file; empty when there is no such file.
inline std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or(std::string()); }

#ifdef _WIN32

inline bool process_gone(std::int64_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Ends a process from outside, as a crash would, and waits until it is gone.
inline void kill_process(std::int64_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 9);
  WaitForSingleObject(process, 10'000);
  CloseHandle(process);
}

#else

// True when this process has no child at all, running or unreaped.
inline bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Ends a child from outside, as a crash would, and waits until it has ended (it stays unreaped:
// its parent reaps it).
inline void kill_process(std::int64_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// A listener on a port of 127.0.0.1 that the test holds.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

#endif

}  // namespace murla::test
