#pragma once
// Ways to make a file write fail that work even when the tests run as root.

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "murla/core/error.hpp"
#include "temp_dir.hpp"

namespace murla::test {

#ifndef _WIN32

// Caps the size of any file this process writes, as a full disk would; writes past the cap
// fail with EFBIG instead of raising SIGXFSZ. The old limits come back at the end of the scope.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};
#endif

enum class Blocker { parent_is_file, target_is_folder, disk_full, invalid_name };

struct WriteFailure {
  const char* name;
  Blocker blocker;
  std::string error_text;  // the system's text for the failure
};

#ifdef _WIN32
// Windows has no per-process cap on file sizes, so a full disk is not shown here, and a file in
// the way of the parent folder fails with one code when the folder is made and another when the
// file is opened, so a name Windows refuses stands in for it. The texts are the system's own
// (they differ between Windows versions and Wine).
inline const WriteFailure write_failures[] = {
    {"invalid name", Blocker::invalid_name, os_error_text(std::error_code(123, std::system_category()))},
    {"target is a folder", Blocker::target_is_folder, os_error_text(std::error_code(5, std::system_category()))},
};
#else
inline const WriteFailure write_failures[] = {
    {"parent is a file", Blocker::parent_is_file, "Not a directory (os error 20)"},
    {"target is a folder", Blocker::target_is_folder, "Is a directory (os error 21)"},
    {"disk full", Blocker::disk_full, "File too large (os error 27)"},
};
#endif

// Prepares `dir` so that writing the returned path fails as `blocker` says. For disk_full the
// path holds `old_bytes`, which must survive the failed write; call the write under
// FileSizeLimit(old_bytes.size()) with longer new bytes.
inline std::filesystem::path blocked_target(const TempDir& dir, Blocker blocker, std::string_view old_bytes) {
  switch (blocker) {
    case Blocker::parent_is_file: return dir.file("plain", "x") / "data.json";
    case Blocker::target_is_folder:
      std::filesystem::create_directories(dir / "data.json");
      return dir / "data.json";
    case Blocker::disk_full: return dir.file("data.json", old_bytes);
    case Blocker::invalid_name: return dir / "a*b" / "data.json";
  }
  return {};
}

// Runs `write` against a target prepared by blocked_target.
template <class F>
void write_blocked(Blocker blocker, std::string_view old_bytes, F&& write) {
#ifndef _WIN32
  if (blocker == Blocker::disk_full) {
    FileSizeLimit limit(old_bytes.size());
    write();
    return;
  }
#else
  (void)blocker;
  (void)old_bytes;
#endif
  write();
}

}  // namespace murla::test
