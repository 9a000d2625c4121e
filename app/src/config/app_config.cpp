/*
 * Turns the build's constants into the runtime values the shell and the updater need: the parsed
 * version, the updater's single endpoint and key, the two window definitions, and the context that
 * gathers these with the assets and the window icon. Each call builds a fresh value from the same
 * constants.
 */
#include "config/app_config.hpp"

#include <charconv>

#include "config/asset_table.hpp"
#include "tray/tray_icons.hpp"

namespace murla::app {

// Defined in the build-values object and not exposed by the header.
extern const std::string_view UPDATER_ENDPOINT;
extern const std::string_view UPDATER_PUBKEY;

SemVer parsed_version() {
  SemVer v;
  // The boolean result is not looked at here, because the build-values object static_asserts that
  // VERSION parses.
  parse_semver(VERSION, v);
  return v;
}

UpdaterSettings updater_settings() {
  UpdaterSettings s;
  s.endpoints.emplace_back(UPDATER_ENDPOINT);
  s.public_key = std::string(UPDATER_PUBKEY);
  return s;
}

// Both windows load index.html and start hidden. main is the ordinary resizable, decorated window.
// overlay is a 260 by 60 transparent, borderless strip that stays on top on all workspaces, stays
// out of the taskbar and does not take focus.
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
  // Each call returns a new context, so the caller owns everything in it.
  c.window_icon_png = WINDOW_ICON_PNG;
  return c;
}

}  // namespace murla::app
