#include "murla/core/fs.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "murla/core/error.hpp"
#include "murla/core/log.hpp"
#include "support/atomic_write.hpp"

namespace murla {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

bool is_folder(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateDirectoryW for `dir` and its missing ancestors, so failures carry Windows' own codes.
std::error_code make_directories(const fs::path& dir) {
  if (CreateDirectoryW(dir.c_str(), nullptr)) return {};
  DWORD e = GetLastError();
  if (e == ERROR_PATH_NOT_FOUND && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto ec = make_directories(dir.parent_path())) return ec;
    if (CreateDirectoryW(dir.c_str(), nullptr)) return {};
    e = GetLastError();
  }
  if (e == ERROR_ALREADY_EXISTS && is_folder(dir)) return {};
  return std::error_code(static_cast<int>(e), std::system_category());
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      auto ec = last_error();
      CloseHandle(h);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

std::expected<void, std::error_code> create_parent_dirs(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto ec = make_directories(parent)) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> create_private_folder(const fs::path& dir, std::string_view) {
  if (auto ec = make_directories(dir)) return std::unexpected(ec);
  return {};
}

#else

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int e = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::error_code(e ? e : EIO, std::generic_category()));
  return data;
}

std::expected<void, std::error_code> create_parent_dirs(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> create_private_folder(const fs::path& dir, std::string_view log_target) {
  if (auto parents = create_parent_dirs(dir); !parents) return parents;
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if ((st.st_mode & 077) == 0) return {};
  // Made by an earlier version (or by hand) for everyone to read: from now on it is the user's.
  const auto mode = st.st_mode & 07777;
  if (::chmod(dir.c_str(), mode & ~mode_t{077}) != 0) {
    const std::error_code ec(errno, std::system_category());
    log::get(log_target)->warn("{} is open to other users and cannot be made private: {}", dir.string(),
                               os_error_text(ec));
    return {};
  }
  log::get(log_target)->info("made {} private to its owner (mode {:o}, now {:o})", dir.string(), mode,
                             mode & ~mode_t{077});
  return {};
}

#endif

namespace {

constexpr std::size_t SUFFIX_LENGTH = 10;
constexpr std::string_view SUFFIX_DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";
// A temporary file of ours this much older than its last write was left by a write that never
// finished (the program was killed or crashed): no write takes more than milliseconds.
constexpr auto STALE_AFTER = std::chrono::minutes(10);

std::string random_suffix() {
  static thread_local std::mt19937_64 gen(std::random_device{}());
  std::string s;
  for (std::size_t i = 0; i < SUFFIX_LENGTH; ++i) s += SUFFIX_DIGITS[gen() % SUFFIX_DIGITS.size()];
  return s;
}

// "NAME.SUFFIX.tmp": the temporary name of a write to "NAME".
bool is_temporary_of(std::u8string_view candidate, std::u8string_view name) {
  constexpr std::u8string_view ending = u8".tmp";
  if (candidate.size() != name.size() + 1 + SUFFIX_LENGTH + ending.size()) return false;
  if (!candidate.starts_with(name) || candidate[name.size()] != u8'.' || !candidate.ends_with(ending)) return false;
  for (char8_t c : candidate.substr(name.size() + 1, SUFFIX_LENGTH))
    if (SUFFIX_DIGITS.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// Removes the temporary files that unfinished writes to `target` left beside it. One that is
// being written right now is young (and on Windows open without sharing, so it cannot be
// removed); everything here is best effort.
void remove_stale_temporaries(const fs::path& target) {
  const std::u8string name = target.filename().u8string();
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    if (!is_temporary_of(p.filename().u8string(), name)) continue;
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    const auto written = it->last_write_time(e);
    if (e || now - written < STALE_AFTER) continue;
    fs::remove(p, e);
  }
}

#ifdef _WIN32

std::error_code windows_error(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()); }

// The file a symbolic link (or a chain of them) leads to, so that the file is replaced and the
// link kept. A link to nothing is replaced itself.
fs::path through_links(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (n >= final.size()) {
    final.resize(n);
    n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= final.size()) return path;
  final.resize(n);
  return fs::path(final);
}

std::expected<void, std::error_code> replace_through(const fs::path& target, std::string_view bytes,
                                                     const std::function<std::string()>& suffix) {
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A name that exists already (another write's, or left over) is passed over for a new one.
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = target;
    tmp += L"." + fs::path(suffix()).wstring() + L".tmp";
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return std::unexpected(windows_error(e));
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows_error(ERROR_FILE_EXISTS));
  std::size_t done = 0;
  DWORD err = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
      err = GetLastError();
      break;
    }
    done += written;
  }
  if (!err && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  // The replacement keeps what the old file was marked as, beyond its content.
  const DWORD old = GetFileAttributesW(target.c_str());
  constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (!err && old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY) && (old & kept))
    SetFileAttributesW(tmp.c_str(), (old & kept) | FILE_ATTRIBUTE_ARCHIVE);
  if (!err && !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = GetLastError();
  if (err) {
    DeleteFileW(tmp.c_str());
    return std::unexpected(windows_error(err));
  }
  return {};
}

#else

std::error_code posix_error(int e) { return std::error_code(e, std::system_category()); }

// The file a symbolic link (or a chain of them) leads to, whether it exists or not, as a plain
// write would follow it; the link is kept and its file replaced.
std::expected<fs::path, std::error_code> through_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return std::unexpected(posix_error(ELOOP));
}

std::expected<void, std::error_code> replace_through(const fs::path& target, std::string_view bytes,
                                                     const std::function<std::string()>& suffix) {
  // A new file is its owner's alone; a replaced one keeps its own mode.
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target;
    tmp += "." + suffix() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(posix_error(errno));
  }
  if (fd < 0) return std::unexpected(posix_error(EEXIST));
  int err = 0;
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  std::size_t done = 0;
  while (!err && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return std::unexpected(posix_error(err));
  }
  return {};
}

#endif

}  // namespace

namespace detail {

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                           const std::function<std::string()>& suffix) {
#ifdef _WIN32
  const fs::path target = through_links(path);
#else
  auto resolved = through_links(path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path target = std::move(*resolved);
#endif
  remove_stale_temporaries(target);
  return replace_through(target, bytes, suffix);
}

}  // namespace detail

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes) {
  return detail::write_file_atomically(path, bytes, random_suffix);
}

}  // namespace murla
