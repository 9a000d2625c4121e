// A program that starts a child through ChildProcess and then aborts without stopping it, for the
// tests that the child ends with its parent. The child is this program again, waiting forever.
// The start runs on a thread that ends before the abort, as the engine's start-up thread does.
//
//   orphan_probe          starts "orphan_probe wait", prints its process id, aborts
//   orphan_probe wait     waits until it is killed

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "murla/engine/llama/child_process.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
    for (;;) {
#ifdef _WIN32
      Sleep(INFINITE);
#else
      ::pause();
#endif
    }
  }

#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path exe(self);
#else
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#endif

  std::optional<murla::engine::ChildProcess> child;
  std::thread([&] {
    const std::vector<std::string> args = {"wait"};
    auto started = murla::engine::ChildProcess::spawn(exe, args);
    if (started) child.emplace(std::move(*started));
    else std::fprintf(stderr, "%s\n", started.error().message().c_str());
  }).join();
  if (!child) return 2;
  std::printf("%lld\n", static_cast<long long>(child->id()));
  std::fflush(stdout);
  std::abort();
}
