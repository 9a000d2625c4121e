/*
 * Accessors that copy AppState fields under their locks, plus helpers that stop the language-model
 * server and bring the main window forward.
 */
#include "state/app_state.hpp"

namespace murla::app {

Settings AppState::settings_copy() {
  std::shared_lock lock(settings_lock);
  return settings;
}

std::optional<TrayHandles> AppState::tray_copy() {
  std::lock_guard lock(tray_lock);
  return tray;
}

bool AppState::has_transcriber() {
  std::shared_lock lock(transcriber_lock);
  return transcriber != nullptr;
}

void stop_llama_server(AppState& state) {
  std::lock_guard lock(state.llama_server_lock);
  if (state.llama_server) {
    // The slot is emptied before stop is called, and the lock stays held while stop waits, so a
    // concurrent caller blocks and then finds the slot empty.
    engine::LlamaServer server = std::move(*state.llama_server);
    state.llama_server.reset();
    stop(std::move(server));
  }
}

void show_main_window(const shell::AppHandle& app, const std::string& startup_id) {
  auto window = app.get_window("main");
  if (!window) return;
  // Before the window is mapped, so the window manager sees the launch's time stamp at once.
  if (!startup_id.empty()) (void)window->set_startup_id(startup_id);
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace murla::app
