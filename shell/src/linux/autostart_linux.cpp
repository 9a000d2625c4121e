// Start at login through an XDG autostart entry. The program itself never switches it.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "linux/desktop_entry.hpp"
#include "murla/core/fs.hpp"
#include "murla/shell/shell.hpp"

namespace murla::shell::autostart {
namespace {

// Gives the entry's full path, or an error when there is no identifier or no config home.
// autostart_path falls back to a relative "autostart/<identifier>.desktop" when neither variable
// gives a base, and that relative path is how the second check spots the case.
Result<std::filesystem::path> entry_path(const Context& context) {
  if (context.identifier.empty()) return std::unexpected(Error("start at login needs the program's identifier"));
  auto path = detail::autostart_path(context.identifier);
  if (!path.is_absolute()) return std::unexpected(Error("start at login: neither XDG_CONFIG_HOME nor HOME is set"));
  return path;
}

}  // namespace

Result<void> enable(const Context& context) {
  auto path = entry_path(context);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Reads the program's own path from /proc/self/exe so the entry starts this executable, whatever
  // path it was launched through.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(io_error(ec).context("cannot find the program's own path"));
  if (auto made = create_parent_dirs(*path); !made) return std::unexpected(io_error(made.error()));
  // The entry's Name falls back to the identifier when there is no product name.
  const std::string name = context.product_name.empty() ? context.identifier : context.product_name;
  if (auto written = write_file_atomically(*path, detail::autostart_entry(name, program.string())); !written) {
    return std::unexpected(io_error(written.error()).context(fmt::format("cannot write {}", path->string())));
  }
  return {};
}

Result<void> disable(const Context& context) {
  auto path = entry_path(context);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Removing a file that is not there is not an error here, so disabling an entry that was never
  // made succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(io_error(ec).context(fmt::format("cannot remove {}", path->string())));
  return {};
}

Result<bool> is_enabled(const Context& context) {
  auto path = entry_path(context);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file or folder reads as "not enabled" rather than as an error. A directory at that
  // path also reads as not enabled, and any other failure, such as a denied lookup, is returned.
  const bool exists = std::filesystem::is_regular_file(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
  return exists;
}

}  // namespace murla::shell::autostart
