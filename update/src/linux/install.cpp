// Linux: the installed tree is replaced with one rename, and the new program replaces this
// process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/models/archive.hpp"
#include "murla/update/updater.hpp"

namespace murla::update::detail {

namespace fs = std::filesystem;

namespace {

std::string io_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{}-{:08x}", ::getpid(), rd());
}

// Removes a path when the scope ends, unless released.
struct Cleanup {
  fs::path path;
  ~Cleanup() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("the running program cannot be found: {}", os_error_text(ec)));
  return p;
}

Result<void> install_tree(std::string_view package, const fs::path& install_dir, const std::string& program_name) {
  std::error_code ec;
  const fs::path dir = fs::absolute(install_dir, ec).lexically_normal();
  if (ec) return fail(ErrorKind::Io, os_error_text(ec));
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  const std::string suffix = random_suffix();
  if (!fs::is_regular_file(dir / TREE_MARKER, ec))
    return fail(ErrorKind::Installer, fmt::format("{} was not installed from an update package (no {} in it); "
                                                  "update it the way it was installed",
                                                  dir.string(), TREE_MARKER));

  // The package and the new tree go beside the old one: the same file system, so the swap is
  // one rename.
  const fs::path archive = parent / fmt::format(".{}.update-{}.tar.gz", name, suffix);
  Cleanup archive_cleanup{archive};
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!out) return fail(ErrorKind::Io, fmt::format("cannot write {}: {}", archive.string(), io_text(errno)));
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) return fail(ErrorKind::Io, fmt::format("cannot write {}", archive.string()));
  }

  const fs::path staging = parent / fmt::format(".{}.new-{}", name, suffix);
  Cleanup staging_cleanup{staging};
  if (!fs::create_directory(staging, ec) || ec)
    return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", staging.string(), os_error_text(ec)));
  if (auto r = models::extract_archive(archive, staging); !r)
    return fail(ErrorKind::Archive, fmt::format("the update package does not unpack: {}", r.error().message()));

  if (!fs::is_regular_file(staging / TREE_MARKER, ec))
    return fail(ErrorKind::Archive, fmt::format("the update package is not an installed tree (no {})", TREE_MARKER));
  const fs::path program = staging / program_name;
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(ErrorKind::Archive, fmt::format("the update package holds no program \"{}\"", program_name));
  // The new tree keeps the old folder's permissions.
  if (struct stat old{}; ::stat(dir.c_str(), &old) == 0) ::chmod(staging.c_str(), old.st_mode & 07777);

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
      return fail(ErrorKind::Io, fmt::format("cannot swap in the new {}: {}", dir.string(), io_text(err)));
    // A file system without exchange: two renames, the old tree put back if the second fails.
    const fs::path old = parent / fmt::format(".{}.old-{}", name, suffix);
    if (::rename(dir.c_str(), old.c_str()) != 0)
      return fail(ErrorKind::Io, fmt::format("cannot move {} aside: {}", dir.string(), io_text(errno)));
    if (::rename(staging.c_str(), dir.c_str()) != 0) {
      const int err2 = errno;
      ::rename(old.c_str(), dir.c_str());
      return fail(ErrorKind::Io, fmt::format("cannot move the new {} in: {}", dir.string(), io_text(err2)));
    }
    staging_cleanup.path = old;
  }
  // The old tree now sits at the staging path and goes with it.
  return {};
}

Result<void> exec_program(const fs::path& program) {
  // This process's arguments after the program name, from the kernel's copy.
  std::vector<std::string> args{program.string()};
  if (auto cmdline = read_file("/proc/self/cmdline")) {
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (!first) args.emplace_back(rest.substr(0, end));
      first = false;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(ErrorKind::Installer, fmt::format("cannot start {}: {}", program.string(), io_text(errno)));
}

Result<void> run_installer(std::string_view, std::string_view, InstallMode) {
  return fail(ErrorKind::Installer, "installers run on Windows only");
}

}  // namespace murla::update::detail
