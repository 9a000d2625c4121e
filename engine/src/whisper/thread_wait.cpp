#include "murla/engine/thread_wait.hpp"

#if defined(__linux__)
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#endif

namespace murla::speech {

void start_with_short_thread_spin() {
#if defined(__linux__)
  if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY")) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  if (all.empty()) return;
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // By its own path, not /proc/self/exe, which would name the process "exe".
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || self.empty()) return;
  if (::setenv("GOMP_SPINCOUNT", RECOGNISER_SPIN_COUNT, 1) != 0) return;
  ::execv(self.c_str(), argv.data());
  // Not restarted: the recogniser keeps libgomp's default, and the setting is not left behind
  // for the programs this one starts.
  ::unsetenv("GOMP_SPINCOUNT");
#endif
}

}  // namespace murla::speech
