#include "murla/platform/data_folder.hpp"

#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace murla::platform {

Result<std::filesystem::path> data_folder() {
  auto base = user_data_folder();
  if (!base) return std::unexpected(std::move(base).error());
  return *base / APP_IDENTIFIER;
}

std::filesystem::path socket_folder(const std::filesystem::path& data_folder) {
#ifndef _WIN32
  // Only the user's own runtime folder: one inherited from another user's session (su, sudo)
  // cannot hold it.
  struct stat st {};
  if (const char* run = std::getenv("XDG_RUNTIME_DIR");
      run != nullptr && run[0] == '/' && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    return std::filesystem::path(run) / APP_IDENTIFIER;
#endif
  return data_folder;
}

}  // namespace murla::platform
