/*
 * Builds the XDG autostart entry's text and location. autostart_entry fills a fixed set of keys
 * with a one-line name and an Exec value quoted by desktop_exec_value. autostart_path puts the
 * file under the user's config home.
 */
#include "linux/desktop_entry.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace murla::shell::detail {

std::string desktop_exec_value(std::string_view program) {
  // Inside the quotes of the command line '"', '`', '$' and '\' take a backslash; then the
  // string level doubles every backslash. '%' starts a field code and is written "%%".
  std::string quoted = "\"";
  // Example: /opt/a$b becomes "/opt/a\$b" inside the quotes, and the string pass then doubles the
  // backslash, giving "/opt/a\\$b". A '%' only doubles and is left alone by the second pass.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string autostart_entry(std::string_view name, std::string_view program) {
  std::string clean_name;
  // A line break would end the Name key and start a stray line in the entry, so each CR or LF
  // becomes a space.
  for (char c : name) clean_name += (c == '\n' || c == '\r') ? ' ' : c;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      clean_name, desktop_exec_value(program));
}

std::filesystem::path autostart_path(std::string_view identifier) {
  std::filesystem::path config;
  // XDG_CONFIG_HOME counts only when it is absolute (it starts with '/'). Otherwise $HOME/.config
  // is used. With neither, config stays empty and the result is relative.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

}  // namespace murla::shell::detail
