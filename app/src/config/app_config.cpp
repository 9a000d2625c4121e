#include "config/app_config.hpp"

#include <charconv>

#include "config/asset_table.hpp"
#include "tray/tray_icons.hpp"

namespace murla::app {

namespace {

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

constexpr bool parse_semver(std::string_view text, SemVer& v) {
  if (!parse_number(text, v.major) || text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  if (!parse_number(text, v.minor) || text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  if (!parse_number(text, v.patch)) return false;
  // A pre-release or build suffix is allowed; the numbers are what the package carries.
  return text.empty() || text.front() == '-' || text.front() == '+';
}

constexpr SemVer checked_version() {
  SemVer v;
  if (!parse_semver(VERSION, v)) throw "the version must be a semantic version";
  return v;
}
constexpr SemVer VERSION_PARSED = checked_version();

}  // namespace

SemVer parsed_version() { return VERSION_PARSED; }

UpdaterSettings updater_settings() {
  UpdaterSettings s;
  s.endpoints.emplace_back(MURLA_UPDATER_ENDPOINT);
  s.public_key = MURLA_UPDATER_PUBKEY;
  return s;
}

std::vector<shell::WindowDefinition> window_definitions() {
  shell::WindowDefinition main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(PRODUCT_NAME);
  main.width = 760;
  main.height = 560;
  main.min_width = 640;
  main.min_height = 480;
  main.visible = false;
  main.resizable = true;
  main.focus = true;
  main.transparent = false;
  main.decorations = true;
  main.always_on_top = false;
  main.visible_on_all_workspaces = false;
  main.skip_taskbar = false;
  main.shadow = true;

  shell::WindowDefinition overlay;
  overlay.label = "overlay";
  overlay.page = "index.html";
  overlay.title = std::string(PRODUCT_NAME);
  overlay.width = 260;
  overlay.height = 60;
  overlay.visible = false;
  overlay.resizable = false;
  overlay.focus = false;
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.visible_on_all_workspaces = true;
  overlay.skip_taskbar = true;
  overlay.shadow = false;
  return {main, overlay};
}

shell::Context build_context() {
  shell::Context c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(VERSION);
  c.identifier = std::string(IDENTIFIER);
  c.windows = window_definitions();
  c.assets = asset_table();
  c.window_icon_png = WINDOW_ICON_PNG;
  return c;
}

}  // namespace murla::app
