#pragma once
// The program's identity, its two windows, the embedded front end and the updater's settings.
// Constant for the life of the process.

#include <string>
#include <string_view>
#include <vector>

#include "murla/shell/shell.hpp"

namespace murla::app {

inline constexpr std::string_view PRODUCT_NAME = "Murla";
// The version is a value of the build (config/build_values.cpp), as are the updater's endpoint
// and key: a release's program differs from the development one in that one object.
extern const std::string_view VERSION;
inline constexpr std::string_view IDENTIFIER = "no.vorn.murla";
inline constexpr std::string_view DESCRIPTION = "Push-to-talk diktering for norske dialekter";
inline constexpr std::string_view PROGRAM_NAME = "murla";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};
namespace detail {
constexpr bool parse_number(std::string_view& rest, unsigned& out) {
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
  if (rest.size() > 1 && rest.front() == '0' && rest[1] >= '0' && rest[1] <= '9') return false;
  unsigned v = 0;
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
    v = v * 10 + static_cast<unsigned>(rest.front() - '0');
    rest.remove_prefix(1);
  }
  out = v;
  return true;
}
}  // namespace detail

// "1.2.3", with an optional pre-release or build suffix after the numbers.
constexpr bool parse_semver(std::string_view text, SemVer& v) {
  if (!detail::parse_number(text, v.major) || text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  if (!detail::parse_number(text, v.minor) || text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  if (!detail::parse_number(text, v.patch)) return false;
  // A pre-release or build suffix is allowed; the numbers are what the package carries.
  return text.empty() || text.front() == '-' || text.front() == '+';
}
// VERSION parsed; the build refuses a version that does not parse.
SemVer parsed_version();

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // one HTTPS address of latest.json
  std::string public_key;              // Base64 of the minisign public-key file
  std::string windows_install_mode = "passive";
};
// The endpoint and key are build settings.
UpdaterSettings updater_settings();

std::vector<shell::WindowDefinition> window_definitions();

// The application context: identity, windows, assets and window icon. Never fails.
shell::Context build_context();

}  // namespace murla::app
