#pragma once
// The program's identity, its two windows, the embedded front end and the updater's settings.
// Constant for the life of the process.

#include <string>
#include <string_view>
#include <vector>

#include "murla/shell/shell.hpp"

namespace murla::app {

inline constexpr std::string_view PRODUCT_NAME = "Murla";
inline constexpr std::string_view VERSION = MURLA_APP_VERSION;
inline constexpr std::string_view IDENTIFIER = "no.vorn.murla";
inline constexpr std::string_view DESCRIPTION = "Push-to-talk diktering for norske dialekter";
inline constexpr std::string_view PROGRAM_NAME = "murla";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};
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
