#pragma once
// Memory of the processes this process started, read from /proc: what the benches print of the
// web and network processes beside their own.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace murla::bench {

// One direct child: its name as the kernel gives it (15 characters at most) and the figures of
// its smaps_rollup, in KiB.
struct ChildRollup {
  std::string name;
  double rss = 0;
  double pss = 0;
  double anonymous = 0;
};

inline void for_each_child(const std::function<void(const ChildRollup&)>& visit) {
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After "pid (name) " come the state and the parent's pid.
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me) continue;
    ChildRollup child{text.substr(open + 1, close - open - 1)};
    std::ifstream rollup(entry.path() / "smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Rss:")) child.rss += std::stod(line.substr(4));
      if (line.starts_with("Pss:")) child.pss += std::stod(line.substr(4));
      if (line.starts_with("Anonymous:")) child.anonymous += std::stod(line.substr(10));
    }
    visit(child);
  }
}

}  // namespace murla::bench
