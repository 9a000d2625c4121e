#include "murla/core/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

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

#endif

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 gen(std::random_device{}());
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[gen() % 36];
  return s;
}

}  // namespace

#ifdef _WIN32

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += L"." + fs::path(random_suffix()).wstring() + L".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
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
  if (!err && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = GetLastError();
  if (err) {
    DeleteFileW(tmp.c_str());
    return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  }
  return {};
}

#else

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes) {
  auto fail = [](int e) { return std::unexpected(std::error_code(e, std::system_category())); };
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path;
    tmp += "." + random_suffix() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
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
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

#endif

}  // namespace murla
