#include "updater/updates.hpp"

#include "config/app_config.hpp"
#include "murla/core/json.hpp"
#include "state/app_state.hpp"

namespace murla::app {

std::string serialize_update_info(const UpdateInfo& info) {
  return "{\"current\":" + json::quote(info.current) +
         ",\"available\":" + (info.available ? json::quote(*info.available) : std::string("null")) + "}";
}

UpdateInfo update_info(const shell::AppHandle& app) {
  UpdateInfo info{std::string(VERSION), std::nullopt};
  if (auto updates = app.try_state<Updates>()) {
    std::lock_guard lock(updates->lock);
    if (updates->pending) info.available = updates->pending->version;
  }
  return info;
}

std::string update_state(const shell::AppHandle& app) { return serialize_update_info(update_info(app)); }

void check_update(const shell::Invoke& request) {
  request.app().spawn_task([request] {
    request.reject("Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.");
  });
}

void install_update(const shell::Invoke& request) {
  request.app().spawn_task([request] { request.reject("Ingen oppdatering er klar."); });
}

void tray_update_clicked(const shell::AppHandle& app) {
  show_main_window(app);
  (void)app.emit("navigate", "\"general\"");
}

}  // namespace murla::app
