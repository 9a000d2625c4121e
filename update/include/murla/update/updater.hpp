#pragma once
// The program's self-update: finds a newer release in a signed manifest, downloads its package,
// checks the package's minisign signature and installs it.
//
// On Linux the package is a tar.gz of the installed tree (the folder that holds the program and
// the marker file TREE_MARKER): it is unpacked beside that folder and swapped in with one rename,
// then the new program replaces this process. A program that was not installed from such a
// package (no marker beside it, say in /usr/bin) is never replaced. On Windows the package is an installer, started in the configured mode; the
// program then ends with exit code 0 and the installer starts the new one.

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

namespace murla::update {

// The file that marks a folder as an installed tree the updater may replace.
inline constexpr std::string_view TREE_MARKER = ".update-tree";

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

struct Options {
  // Time limits and an extra certificate authority (tests).
  http::StreamOptions transport;
  // The largest manifest read.
  std::size_t manifest_limit = 1 << 20;
  // Linux: the installed tree to replace and the program in it to start afterwards. By default
  // the folder of the running program and the program itself.
  std::optional<std::filesystem::path> install_dir;
  std::optional<std::string> program_name;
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

class Updater {
public:
  // Fails when the settings cannot work: no endpoint, an address that does not parse or is not
  // HTTPS, a public key that does not decode, a running version or platform without a target.
  static Result<Updater> build(const Settings& settings, std::string_view current_version, Options options = {});

  // The first endpoint that answers decides. Nothing when the release is not newer than the
  // running version or the endpoint answered 204.
  Result<std::optional<PendingUpdate>> check() const;

  // `length` is each chunk's size; `total` the size the server announced, if it did. The
  // signature is checked once all bytes are in; the result is the whole package.
  using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  Result<std::string> download(const PendingUpdate& update, const ChunkCallback& on_chunk) const;

  // Installs a downloaded, verified package. On Windows this returns only on failure.
  Result<void> install(const PendingUpdate& update, std::string_view package) const;

  // Linux: replaces this process with the installed program, given this process's arguments.
  // Returns only on failure.
  Result<void> restart() const;

  const Settings& settings() const { return settings_; }
  const Options& options() const { return options_; }
  const std::string& target() const { return target_; }

private:
  Updater() = default;
  Settings settings_;
  Options options_;
  PublicKey key_;
  std::string current_;
  std::string target_;
};

// The platform parts.
namespace detail {
// Linux: the running program's path.
Result<std::filesystem::path> running_program();
Result<void> install_tree(std::string_view package, const std::filesystem::path& install_dir,
                          const std::string& program_name);
Result<void> exec_program(const std::filesystem::path& program);
// Windows: writes the installer to a temporary folder, starts it and ends the program.
Result<void> run_installer(std::string_view package, std::string_view file_name, InstallMode mode);
}  // namespace detail

}  // namespace murla::update
