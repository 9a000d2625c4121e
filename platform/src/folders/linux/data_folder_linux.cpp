// The data folder and the sound settings on Linux desktops.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "murla/core/log.hpp"
#include "murla/platform/data_folder.hpp"

extern char** environ;

namespace murla::platform {

Result<std::filesystem::path> user_data_folder() {
  // Relative values are not valid here and are ignored, as the base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::unexpected(Error("unknown path"));
}

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = std::string(dir) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

void open_microphone_settings() {
  static const std::vector<std::vector<std::string>> candidates = {
      {"gnome-control-center", "sound"},
      {"pavucontrol", "--tab=4"},
  };
  auto log = murla::log::get("murla_platform::linux::permissions");
  for (const auto& command : candidates) {
    if (!on_path(command[0])) continue;
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      log->warn("could not open Settings: {}",
                os_error_text(std::error_code(rc, std::generic_category())));
      return;
    }
    // Not waited for by the caller; a detached reaper keeps it from staying a zombie.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return;
  }
  log->warn("could not open Settings: no sound settings program found");
}

}  // namespace murla::platform
