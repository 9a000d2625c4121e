#pragma once
// The program's self-update: finds a newer release in a signed manifest, downloads its package,
// checks the package's minisign signature and installs it.
//
// On Linux the package is a tar.gz of one folder, the installed tree: the program, its files and
// the marker (tree_marker.hpp) that lists them. It is unpacked beside the installed folder, checked
// and flushed, and swapped in with one rename; then the new program replaces this process. Only a
// folder that holds a marker for the running version and nothing the marker does not list is ever
// replaced: a program installed some other way (from a build folder, /usr/bin) is offered nothing.
// On Windows the package is an installer, started in the configured mode; the program then ends
// with exit code 0 and the installer starts the new one. It is offered only to a program that runs
// from the folder the installer installs to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murla/core/http.hpp"
#include "murla/update/error.hpp"
#include "murla/update/minisign.hpp"
#include "murla/update/tree_marker.hpp"

namespace murla::update {

enum class InstallMode {
  Passive,  // unattended, only the progress shows
  BasicUi,  // the installer's own pages
  Quiet,    // nothing shows
};

struct Settings {
  std::vector<std::string> endpoints;  // HTTPS addresses of the manifest, tried in order
  std::string public_key;              // Base64 of the minisign public-key file
  InstallMode windows_install_mode = InstallMode::Passive;
};

// Far above a real package (a few MB), far below what would fill a disk.
inline constexpr std::uint64_t PACKAGE_LIMIT = 256ull << 20;

struct Options {
  // Time limits and an extra certificate authority (tests).
  http::StreamOptions transport;
  // The largest manifest read.
  std::size_t manifest_limit = 1 << 20;
  // The largest package downloaded; a package is also never longer than its announced length.
  std::uint64_t package_limit = PACKAGE_LIMIT;
  // Linux: the installed tree to replace and the program in it to start afterwards. By default
  // the folder of the running program and the program itself.
  // Windows: the folder the installer installs to, by default the one it recorded in the
  // registry (HKCU\Software\Murla, InstallDir); the program is offered updates only when it runs
  // from there.
  std::optional<std::filesystem::path> install_dir;
  std::optional<std::string> program_name;
  // Called as the download and the install reach each step ("downloaded", "unpacked", "swapped",
  // "old tree removed"): tests stop the process there.
  std::function<void(std::string_view step)> on_step;
};

// A release newer than the running program. Copies are independent.
struct PendingUpdate {
  std::string version;  // as the manifest writes it
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;     // the manifest's platform key
  std::string url;        // the package
  std::string signature;  // Base64 of the package's minisign signature file
};

// A downloaded package whose signature checked, in a file beside where it installs (Linux: beside
// the installed folder; Windows: a folder of its own under the temporary folder). The file is
// removed with the object.
class Package {
public:
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();
  const std::filesystem::path& path() const { return path_; }

private:
  friend class Updater;
  explicit Package(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

namespace detail {
struct StagedTree {
  std::filesystem::path installed;  // the installed folder it replaces
  std::filesystem::path folder;     // the folder the package was unpacked into, beside it
  std::filesystem::path tree;       // the new tree in it
};
}  // namespace detail

// A package made ready to install without changing the installation: on Linux the new tree,
// unpacked, checked and flushed beside the installed one (removed with the object unless
// installed); on Windows the installer.
class Staged {
public:
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

private:
  friend class Updater;
  Staged() = default;
  detail::StagedTree tree_;           // Linux
  std::optional<Package> installer_;  // Windows
};

class Updater {
public:
  // Fails when the settings cannot work: no endpoint, an address that does not parse or is not
  // HTTPS, a public key that does not decode, a running version or platform without a target.
  static Result<Updater> build(const Settings& settings, std::string_view current_version, Options options = {});

  // Whether the running program can be replaced where it is; the error (of kind Installer) says
  // why not.
  Result<void> installable() const;

  // The first endpoint that answers decides. Nothing when the program is not installable, when
  // the release is not newer than the running version, or when the endpoint answered 204. A
  // release whose signature is not bound to it (its trusted comment must be release_comment of
  // its version and this platform) is a Signature error.
  Result<std::optional<PendingUpdate>> check() const;

  // Streams the package to its file. `length` is each chunk's size; `total` the size the server
  // announced, if it did. A body longer than announced or than the limit stops the download. The
  // signature is checked once all bytes are in.
  using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  Result<Package> download(const PendingUpdate& update, const ChunkCallback& on_chunk) const;

  // Everything that can fail before the installation changes: the installed folder is checked
  // again, the package unpacked and its tree checked against its marker (the release's version,
  // the program, nothing unlisted) and flushed to disk.
  Result<Staged> stage(const PendingUpdate& update, Package package) const;

  // Linux: swaps the staged tree in (after checking the installed folder once more) and removes
  // the old one. Windows: starts the installer and ends the program; returns only on failure.
  Result<void> install(Staged staged) const;

  // Linux: replaces this process with the installed program, given this process's arguments.
  // Returns only on failure.
  Result<void> restart() const;

  const Settings& settings() const { return settings_; }
  const Options& options() const { return options_; }
  const std::string& target() const { return target_; }

private:
  Updater() = default;
  void step(std::string_view name) const;
  Settings settings_;
  Options options_;
  PublicKey key_;
  std::string current_;
  std::string target_;
};

// Removes what an install that never finished left behind (a quit or a power cut during it): on
// Linux the package files and unpacked trees beside the installed folder, on Windows the
// installers under the temporary folder. Leftovers of a process that still runs are kept. On
// Linux only the user's own leftovers are removed, none where others can write beside the
// installed folder, and a missing installed folder whose old tree an unfinished swap left is put
// back first. Returns what it put back, removed and had to keep, for the log.
struct Leftovers {
  std::vector<std::string> restored;  // installed folders put back
  std::vector<std::string> removed;
  std::vector<std::string> kept;  // with the reason
};
Leftovers remove_leftovers(const Options& options = {});

// Updater::installable without the updater's settings: whether a program of `current_version`
// running where `options` say can be replaced there. A program that cannot find itself cannot.
Result<void> installable(const Options& options, std::string_view current_version);

// The platform parts.
namespace detail {
using StepHook = std::function<void(std::string_view)>;
Result<std::filesystem::path> running_program();
// Fills in the default install folder and program name.
Result<Options> resolve(Options options);
Result<void> installable(const Options& options, std::string_view current_version);
// Where the package goes while it downloads.
Result<std::filesystem::path> package_path(const Options& options, std::string_view file_name);
// Linux: the package unpacked beside the installed folder, its tree checked and flushed.
Result<StagedTree> unpack(const Options& options, std::string_view version, const std::filesystem::path& package,
                          const StepHook& step);
Result<void> swap_in(const Options& options, std::string_view current_version, const StagedTree& staged,
                     const StepHook& step);
void remove_staged(const StagedTree& staged);
Leftovers remove_leftovers(const Options& options);
Result<void> exec_program(const std::filesystem::path& program);
// Windows: starts the installer and ends the program.
Result<void> run_installer(const std::filesystem::path& installer, InstallMode mode);
}  // namespace detail

}  // namespace murla::update
