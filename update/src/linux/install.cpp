// Linux: the installed tree is replaced with one rename, and the new program replaces this
// process. Only what a release package put into the folder is ever replaced or removed.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <utility>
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

// A file descriptor, closed with the object.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

// Everything beside the installed folder is removed through folder handles opened without
// following links, so a link put into a leftover never leads a removal out of it.
Fd open_folder(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder `rel` ("a/b", "" for `root` itself) below `root`, each step without following a link.
Fd open_folder_below(int root, std::string_view rel) {
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  while (cur && !rel.empty()) {
    const auto slash = rel.find('/');
    cur = open_folder(cur.get(), std::string(rel.substr(0, slash)).c_str());
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return cur;
}

bool owned_by_user(const struct stat& st) { return st.st_uid == ::geteuid(); }

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

std::expected<TreeMarker, std::string> read_marker_at(int tree) {
  const Fd file(::openat(tree, std::string(TREE_MARKER).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20))
    return std::unexpected(fmt::format("no {} in it", TREE_MARKER));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return TreeMarker::parse(text);
}

// `name` in `at` and everything in it; a link is removed itself, never followed.
void remove_all_at(int at, const std::string& name) {
  const Fd folder = open_folder(at, name.c_str());
  if (!folder) {
    ::unlinkat(at, name.c_str(), 0);
    return;
  }
  for (const auto& entry : names_in(folder.get())) remove_all_at(folder.get(), entry);
  ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// Removes the unpacked or replaced tree `name` in `at`: the files its marker lists, the marker,
// then the folders that are empty then. Anything else stays where it is. A tree without a marker
// is a package that never finished unpacking; it holds nothing but what the package brought.
void remove_tree_at(int at, const std::string& name) {
  const Fd tree = open_folder(at, name.c_str());
  if (!tree) return;
  auto marker = read_marker_at(tree.get());
  if (!marker) {
    remove_all_at(at, name);
    return;
  }
  // Removes the path `rel` in the tree, reached without following a link.
  auto remove = [&](const std::string& rel, int flags) {
    const auto slash = rel.rfind('/');
    const Fd in = open_folder_below(tree.get(), slash == std::string::npos ? "" : std::string_view(rel).substr(0, slash));
    if (in) ::unlinkat(in.get(), rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), flags);
  };
  std::set<std::string, std::greater<>> folders;  // deepest first: a path sorts after its folder
  for (const auto& f : marker->files) {
    remove(f, 0);
    for (auto s = f.find('/'); s != std::string::npos; s = f.find('/', s + 1)) folders.insert(f.substr(0, s));
  }
  ::unlinkat(tree.get(), std::string(TREE_MARKER).c_str(), 0);
  for (const auto& folder : folders) remove(folder, AT_REMOVEDIR);
  ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// Where the swap on a file system without folder exchange moves the installed folder aside.
constexpr const char* OLD_TREE = "old";

bool holds_release(int parent, const std::string& name) {
  const Fd folder = open_folder(parent, name.c_str());
  return folder && read_marker_at(folder.get()).has_value();
}

bool missing(int parent, const std::string& name) {
  struct stat st{};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Puts the old tree in the staging folder `staging` back as `installed` when that is missing:
// an install stopped between moving the installed folder aside and moving the new one in.
bool put_back(int parent, int staging, const std::string& installed) {
  const Fd old = open_folder(staging, OLD_TREE);
  if (!old || !read_marker_at(old.get()) || !missing(parent, installed)) return false;
  if (::renameat(staging, OLD_TREE, parent, installed.c_str()) != 0) return false;
  ::fsync(parent);
  return true;
}

// Empties and removes the staging folder `name` in `parent`. The old tree of a swap in two
// renames is put back when the installed folder `installed` is missing, removed when that
// folder holds a release, and kept otherwise. True when the staging folder is gone.
bool remove_staged_at(int parent, const std::string& name, const std::string& installed) {
  const Fd folder = open_folder(parent, name.c_str());
  struct stat st{};
  if (!folder || ::fstat(folder.get(), &st) != 0 || !owned_by_user(st)) return false;
  put_back(parent, folder.get(), installed);
  const bool keep_old = !holds_release(parent, installed);
  for (const auto& entry : names_in(folder.get())) {
    if (entry == OLD_TREE && keep_old) continue;
    if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      remove_tree_at(folder.get(), entry);
    } else {
      ::unlinkat(folder.get(), entry.c_str(), 0);
    }
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Whether the user's primary group is its own: named as the user, with no other members listed
// (Debian's user private groups).
bool own_private_group(gid_t gid) {
  std::vector<char> buf(1 << 16);
  passwd pw{};
  passwd* found_pw = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size() / 2, &found_pw) != 0 || found_pw == nullptr ||
      pw.pw_gid != gid)
    return false;
  group gr{};
  group* found_gr = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data() + buf.size() / 2, buf.size() / 2, &found_gr) != 0 || found_gr == nullptr)
    return false;
  if (std::string_view(gr.gr_name) != pw.pw_name) return false;
  for (char** member = gr.gr_mem; *member != nullptr; ++member)
    if (std::string_view(*member) != pw.pw_name) return false;
  return true;
}

// Why someone other than this user can create, rename or remove entries in the folder `st`
// describes; nothing when no one can. There, what lies beside the installed folder could be
// anyone's, and a link could stand where the update expects its own folder.
std::optional<std::string> others_can_write(const struct stat& st, const fs::path& folder) {
  if (st.st_mode & S_IWOTH) return fmt::format("everyone can write to {}", folder.string());
  if ((st.st_mode & S_IWGRP) && !own_private_group(st.st_gid))
    return fmt::format("its group can write to {}", folder.string());
  if (!owned_by_user(st)) return fmt::format("{} belongs to another user", folder.string());
  return std::nullopt;
}

bool process_runs(long pid) {
  if (pid <= 0 || pid == ::getpid()) return false;  // the same process after a restart is a new program
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The process in a leftover's name ending "<pid>-<8 hex digits>".
std::optional<long> leftover_pid(std::string_view rest) {
  long pid = 0;
  const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  const std::string_view random(end, rest.data() + rest.size() - end);
  if (err != std::errc() || random.size() != 9 || random.front() != '-' ||
      random.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos)
    return std::nullopt;
  return pid;
}

// The installed folder's name in a staging folder's name ".<name>.new-<pid>-<random>".
std::optional<std::string> staged_for(std::string_view staging) {
  const auto mark = staging.rfind(".new-");
  if (!staging.starts_with('.') || mark == std::string_view::npos || mark < 2 ||
      !leftover_pid(staging.substr(mark + 5)))
    return std::nullopt;
  return std::string(staging.substr(1, mark - 1));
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
    if (!options.install_dir) {
      options.install_dir = program->parent_path();
      // A program started from the tree an unfinished swap moved aside belongs where it came from.
      const fs::path staging = program->parent_path().parent_path();
      if (program->parent_path().filename() == OLD_TREE) {
        if (auto name = staged_for(staging.filename().string()); name && !fs::exists(staging.parent_path() / *name))
          options.install_dir = staging.parent_path() / *name;
      }
    }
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
  if (::stat(place->parent.c_str(), &st) != 0)
    return fail(ErrorKind::Installer, fmt::format("{} cannot be read: {}", place->parent.string(), io_text(errno)));
  if (auto why = others_can_write(st, place->parent))
    return fail(ErrorKind::Installer, fmt::format("{}, so {} is not replaced in place", *why, dir.string()));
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
  staged.installed = place->dir;
  staged.folder = place->parent / fmt::format(".{}.new-{}", place->name, unique_suffix());
  if (::mkdir(staged.folder.c_str(), 0700) != 0)
    return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", staged.folder.string(), io_text(errno)));
  // Until it is checked, everything in the folder came from the package.
  auto failed = [&](ErrorKind kind, std::string message) {
    if (const Fd parent(::open(place->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent)
      remove_all_at(parent.get(), staged.folder.filename().string());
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

  if (::renameat2(AT_FDCWD, staged.tree.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
      return fail(ErrorKind::Io, fmt::format("cannot swap in the new {}: {}", dir.string(), io_text(err)));
    // A file system without exchange (NFS, CIFS, older ZFS): two renames. Between them the old
    // tree waits in the staging folder, which is never removed while it holds it; a program
    // started from there, or the next start with the folder missing, puts it back.
    const fs::path old = staged.folder / OLD_TREE;
    if (::rename(dir.c_str(), old.c_str()) != 0)
      return fail(ErrorKind::Io, fmt::format("cannot move {} aside: {}", dir.string(), io_text(errno)));
    if (::rename(staged.tree.c_str(), dir.c_str()) != 0) {
      const int err_in = errno;
      if (::rename(old.c_str(), dir.c_str()) != 0) {
        const int err_back = errno;
        return fail(ErrorKind::Io, fmt::format("cannot move the new {} in ({}) nor the old one back ({}); the old one "
                                               "is kept in {}",
                                               dir.string(), io_text(err_in), io_text(err_back), old.string()));
      }
      fsync_path(place->parent, O_RDONLY | O_DIRECTORY);
      return fail(ErrorKind::Io, fmt::format("cannot move the new {} in: {}", dir.string(), io_text(err_in)));
    }
  }
  fsync_path(place->parent, O_RDONLY | O_DIRECTORY);
  if (step) step("swapped");

  // The old tree now sits in the staging folder.
  remove_staged(staged);
  if (step) step("old tree removed");
  return {};
}

void remove_staged(const StagedTree& staged) {
  const Fd parent(::open(staged.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) remove_staged_at(parent.get(), staged.folder.filename().string(), staged.installed.filename().string());
}

Leftovers remove_leftovers(const Options& options) {
  Leftovers out;
  auto place = place_of(options);
  if (!place) return out;
  const Fd parent(::open(place->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return out;
  const std::string update_prefix = fmt::format(".{}.update-", place->name);
  const std::string new_prefix = fmt::format(".{}.new-", place->name);
  struct Found {
    std::string name;
    std::string path;
    bool package;
  };
  std::vector<Found> found;
  for (const auto& name : names_in(parent.get())) {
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
    const auto pid = leftover_pid(rest);
    if (!pid) continue;
    const std::string path = (place->parent / name).string();
    if (process_runs(*pid)) {
      out.kept.push_back(fmt::format("{} (process {} still runs)", path, *pid));
      continue;
    }
    found.push_back({name, path, package});
  }
  if (found.empty()) return out;

  struct stat st{};
  if (::fstat(parent.get(), &st) != 0) return out;
  if (auto why = others_can_write(st, place->parent)) {
    for (const auto& f : found) out.kept.push_back(fmt::format("{} ({}, so nothing there is removed)", f.path, *why));
    return out;
  }
  if (missing(parent.get(), place->name)) {
    for (const auto& f : found) {
      if (f.package) continue;
      const Fd staging = open_folder(parent.get(), f.name.c_str());
      if (staging && ::fstat(staging.get(), &st) == 0 && owned_by_user(st) &&
          put_back(parent.get(), staging.get(), place->name)) {
        out.restored.push_back(place->dir.string());
        break;
      }
    }
  }
  // Only an installed tree is ever updated, so only one can have leftovers.
  if (!holds_release(parent.get(), place->name)) return out;
  for (const auto& f : found) {
    if (::fstatat(parent.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!owned_by_user(st)) {
      out.kept.push_back(fmt::format("{} (belongs to another user)", f.path));
      continue;
    }
    if (f.package && S_ISREG(st.st_mode)) {
      ::unlinkat(parent.get(), f.name.c_str(), 0);
    } else if (!f.package && S_ISDIR(st.st_mode)) {
      remove_staged_at(parent.get(), f.name, place->name);
    } else {
      continue;
    }
    if (missing(parent.get(), f.name)) {
      out.removed.push_back(f.path);
    } else {
      out.kept.push_back(fmt::format("{} (holds files no release package put there)", f.path));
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
