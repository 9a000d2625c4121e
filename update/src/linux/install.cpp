// Linux: the installed tree is replaced with one rename, and the new program replaces this
// process. Only what a release package put into the folder is ever replaced or removed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <set>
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

// Leftovers are told apart by the process that made them: ".murla.new-<pid>-<random>".
std::string unique_suffix() {
  std::random_device rd;
  return fmt::format("{}-{:08x}", ::getpid(), rd());
}

struct Place {
  fs::path dir;     // the installed folder
  fs::path parent;  // where packages and new trees go
  std::string name;
};

Result<Place> place_of(const Options& options) {
  std::error_code ec;
  const fs::path dir = fs::absolute(*options.install_dir, ec).lexically_normal();
  if (ec) return fail(ErrorKind::Io, os_error_text(ec));
  // "/opt/murla/" normalises to "/opt/murla/" with an empty file name.
  const fs::path plain = dir.has_filename() ? dir : dir.parent_path();
  return Place{plain, plain.parent_path(), plain.filename().string()};
}

std::expected<TreeMarker, std::string> read_marker(const fs::path& tree) {
  const fs::path file = tree / TREE_MARKER;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(fmt::format("no {} in it", TREE_MARKER));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("its {} is not a file", TREE_MARKER));
  auto text = read_file(file);
  if (!text) return std::unexpected(fmt::format("its {} cannot be read: {}", TREE_MARKER, os_error_text(text.error())));
  auto marker = TreeMarker::parse(*text);
  if (!marker) return std::unexpected(fmt::format("its {} is not a marker: {}", TREE_MARKER, marker.error()));
  return marker;
}

// The first thing in `tree` the marker does not account for: a file it does not list, a folder
// that holds none of its files, anything that is neither file nor folder. Links are not followed.
std::optional<std::string> unlisted_entry(const fs::path& tree, const TreeMarker& marker) {
  std::set<std::string, std::less<>> folders;
  for (const auto& f : marker.files) {
    for (auto slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      folders.insert(f.substr(0, slash));
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
  if (ec) return fmt::format("(cannot be read: {})", os_error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fmt::format("(cannot be read: {})", os_error_text(ec));
    const std::string rel = it->path().lexically_relative(tree).generic_string();
    const auto status = it->symlink_status(ec);
    if (status.type() == fs::file_type::directory) {
      if (!folders.contains(rel)) return rel + "/";
    } else if (status.type() != fs::file_type::regular || (rel != TREE_MARKER && !marker.lists(rel))) {
      return rel;
    }
  }
  if (ec) return fmt::format("(cannot be read: {})", os_error_text(ec));
  return std::nullopt;
}

void fsync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Every file and folder of `tree`, then `tree` itself, on disk.
Result<void> flush_tree(const fs::path& tree) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const bool folder = it->symlink_status(ec).type() == fs::file_type::directory;
    const int fd = ::open(it->path().c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return fail(ErrorKind::Io, fmt::format("cannot flush {}: {}", it->path().string(), io_text(err)));
    }
    ::close(fd);
  }
  if (ec) return fail(ErrorKind::Io, fmt::format("cannot flush {}: {}", tree.string(), os_error_text(ec)));
  fsync_path(tree, O_RDONLY | O_DIRECTORY);
  return {};
}

// Removes an unpacked or replaced tree: the files its marker lists, the marker, then the folders
// that are empty then. Anything else stays where it is. A tree without a marker is a package that
// never finished unpacking; it holds nothing but what the package brought.
void remove_tree(const fs::path& tree) {
  auto marker = read_marker(tree);
  std::error_code ec;
  if (!marker) {
    fs::remove_all(tree, ec);
    return;
  }
  std::set<fs::path, std::greater<>> folders{tree};
  for (const auto& f : marker->files) {
    const fs::path p = tree / f;
    ::unlink(p.c_str());
    for (fs::path up = p.parent_path(); up != tree && up.native().size() > tree.native().size(); up = up.parent_path())
      folders.insert(up);
  }
  ::unlink((tree / TREE_MARKER).c_str());
  // Deepest first: a path sorts after its folder.
  for (const auto& folder : folders) ::rmdir(folder.c_str());
}

void remove_staged_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.symlink_status(ec).type() == fs::file_type::directory) {
      remove_tree(e.path());
    } else {
      ::unlink(e.path().c_str());
    }
  }
  ::rmdir(folder.c_str());
}

bool process_runs(long pid) {
  if (pid <= 0 || pid == ::getpid()) return false;  // the same process after a restart is a new program
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("the running program cannot be found: {}", os_error_text(ec)));
  return p;
}

Result<Options> resolve(Options options) {
  if (!options.install_dir || !options.program_name) {
    auto program = running_program();
    if (!program) return std::unexpected(program.error());
    if (!options.install_dir) options.install_dir = program->parent_path();
    if (!options.program_name) options.program_name = program->filename().string();
  }
  return options;
}

Result<void> installable(const Options& options, std::string_view current_version) {
  auto place = place_of(options);
  if (!place) return std::unexpected(place.error());
  const fs::path& dir = place->dir;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorKind::Installer, fmt::format("{} is not a folder", dir.string()));
  auto marker = read_marker(dir);
  if (!marker)
    return fail(ErrorKind::Installer, fmt::format("{} was not installed from a release package ({})", dir.string(),
                                                  marker.error()));
  if (marker->version != current_version)
    return fail(ErrorKind::Installer, fmt::format("{} holds release {} by its {}, but the running program is {}",
                                                  dir.string(), marker->version, TREE_MARKER, current_version));
  if (!marker->lists(*options.program_name))
    return fail(ErrorKind::Installer,
                fmt::format("the {} of {} does not list the program \"{}\"", TREE_MARKER, dir.string(),
                            *options.program_name));
  if (auto foreign = unlisted_entry(dir, *marker))
    return fail(ErrorKind::Installer,
                fmt::format("{} holds {}, which its release package did not put there; an update replaces the "
                            "whole folder, so there are none until it is moved out",
                            dir.string(), *foreign));
  if (::access(place->parent.c_str(), W_OK | X_OK) != 0)
    return fail(ErrorKind::Installer, fmt::format("the new release cannot be unpacked beside {}: {}", dir.string(),
                                                  io_text(errno)));
  return {};
}

Result<fs::path> package_path(const Options& options, std::string_view) {
  auto place = place_of(options);
  if (!place) return std::unexpected(place.error());
  const fs::path path = place->parent / fmt::format(".{}.update-{}.tar.gz", place->name, unique_suffix());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::Io, fmt::format("cannot write {}: {}", path.string(), io_text(errno)));
  ::close(fd);
  return path;
}

Result<StagedTree> unpack(const Options& options, std::string_view version, const fs::path& package,
                          const StepHook& step) {
  auto place = place_of(options);
  if (!place) return std::unexpected(place.error());
  StagedTree staged;
  staged.folder = place->parent / fmt::format(".{}.new-{}", place->name, unique_suffix());
  if (::mkdir(staged.folder.c_str(), 0700) != 0)
    return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", staged.folder.string(), io_text(errno)));
  // Until it is checked, everything in the folder came from the package.
  auto failed = [&](ErrorKind kind, std::string message) {
    std::error_code ec;
    fs::remove_all(staged.folder, ec);
    return fail(kind, std::move(message));
  };

  if (auto r = models::extract_archive(package, staged.folder); !r)
    return failed(ErrorKind::Archive, fmt::format("the update package does not unpack: {}", r.error().message()));
  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staged.folder, ec)) top.push_back(e.path());
  struct stat st{};
  if (ec || top.size() != 1 || ::lstat(top.front().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failed(ErrorKind::Archive, "the update package does not hold one folder");
  staged.tree = top.front();

  auto marker = read_marker(staged.tree);
  if (!marker) return failed(ErrorKind::Archive, fmt::format("the update package is not an installed tree ({})", marker.error()));
  if (marker->version != version)
    return failed(ErrorKind::Archive, fmt::format("the update package's {} names release {}, not {}", TREE_MARKER,
                                                  marker->version, version));
  const fs::path program = staged.tree / *options.program_name;
  if (!marker->lists(*options.program_name) || ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return failed(ErrorKind::Archive, fmt::format("the update package holds no program \"{}\"", *options.program_name));
  if (auto extra = unlisted_entry(staged.tree, *marker))
    return failed(ErrorKind::Archive, fmt::format("the update package holds {}, which its {} does not list", *extra,
                                                  TREE_MARKER));
  for (const auto& f : marker->files) {
    if (::lstat((staged.tree / f).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return failed(ErrorKind::Archive, fmt::format("the update package lacks {}, which its {} lists", f, TREE_MARKER));
  }
  // The new tree keeps the old folder's permissions.
  if (::stat(place->dir.c_str(), &st) == 0) ::chmod(staged.tree.c_str(), st.st_mode & 07777);
  if (step) step("unpacked");

  // A power cut after the swap must find the new tree whole.
  if (auto r = flush_tree(staged.tree); !r) return failed(r.error().kind, r.error().message);
  fsync_path(staged.folder, O_RDONLY | O_DIRECTORY);
  fsync_path(place->parent, O_RDONLY | O_DIRECTORY);
  return staged;
}

Result<void> swap_in(const Options& options, std::string_view current_version, const StagedTree& staged,
                     const StepHook& step) {
  auto place = place_of(options);
  if (!place) return std::unexpected(place.error());
  // The folder may have changed since the package was staged.
  if (auto ok = detail::installable(options, current_version); !ok) return ok;
  const fs::path& dir = place->dir;

  fs::path old = staged.tree;
  if (::renameat2(AT_FDCWD, staged.tree.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
      return fail(ErrorKind::Io, fmt::format("cannot swap in the new {}: {}", dir.string(), io_text(err)));
    // A file system without exchange: two renames, the old tree put back if the second fails. A
    // power cut between the two leaves the old tree in the staging folder.
    old = staged.folder / "old";
    if (::rename(dir.c_str(), old.c_str()) != 0)
      return fail(ErrorKind::Io, fmt::format("cannot move {} aside: {}", dir.string(), io_text(errno)));
    if (::rename(staged.tree.c_str(), dir.c_str()) != 0) {
      const int err2 = errno;
      ::rename(old.c_str(), dir.c_str());
      return fail(ErrorKind::Io, fmt::format("cannot move the new {} in: {}", dir.string(), io_text(err2)));
    }
  }
  fsync_path(place->parent, O_RDONLY | O_DIRECTORY);
  if (step) step("swapped");

  // The old tree now sits in the staging folder.
  remove_tree(old);
  remove_staged_folder(staged.folder);
  if (step) step("old tree removed");
  return {};
}

void remove_staged(const fs::path& folder) { remove_staged_folder(folder); }

Leftovers remove_leftovers(const Options& options) {
  Leftovers out;
  auto place = place_of(options);
  // Only an installed tree is ever updated, so only one can have leftovers.
  if (!place || !read_marker(place->dir)) return out;
  const std::string update_prefix = fmt::format(".{}.update-", place->name);
  const std::string new_prefix = fmt::format(".{}.new-", place->name);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(place->parent, ec)) {
    const std::string name = e.path().filename().string();
    std::string_view rest = name;
    bool package = false;
    if (rest.starts_with(update_prefix) && rest.ends_with(".tar.gz")) {
      rest = rest.substr(update_prefix.size(), rest.size() - update_prefix.size() - 7);
      package = true;
    } else if (rest.starts_with(new_prefix)) {
      rest.remove_prefix(new_prefix.size());
    } else {
      continue;
    }
    // "<pid>-<8 hex digits>"
    long pid = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    const std::string_view random(end, rest.data() + rest.size() - end);
    if (err != std::errc() || random.size() != 9 || random.front() != '-' ||
        random.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos)
      continue;
    if (process_runs(pid)) {
      out.kept.push_back(fmt::format("{} (process {} still runs)", e.path().string(), pid));
      continue;
    }
    const auto type = e.symlink_status(ec).type();
    if (package && type == fs::file_type::regular) {
      ::unlink(e.path().c_str());
    } else if (!package && type == fs::file_type::directory) {
      remove_staged_folder(e.path());
    } else {
      continue;
    }
    if (fs::exists(fs::symlink_status(e.path(), ec))) {
      out.kept.push_back(fmt::format("{} (holds files no release package put there)", e.path().string()));
    } else {
      out.removed.push_back(e.path().string());
    }
  }
  return out;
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

Result<void> run_installer(const fs::path&, InstallMode) {
  return fail(ErrorKind::Installer, "installers run on Windows only");
}

}  // namespace murla::update::detail
