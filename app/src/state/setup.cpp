#include "state/setup.hpp"

#include <filesystem>
#include <system_error>

#include "murla/platform/data_folder.hpp"
#include "state/app_state.hpp"
#include "engines/engine_startup.hpp"
#include "state/hotkey_loop.hpp"
#include "tray/tray.hpp"
#include "updater/updates.hpp"

namespace murla::app {

Result<void> setup(const shell::AppHandle& app) {
  auto folder = platform::data_folder();
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(io_error(ec));

  auto state = std::make_shared<AppState>();
  state->app = app;
  state->models_dir = *folder / "models";
  state->settings_path = *folder / "settings.json";
  state->history_path = *folder / "history.json";
  state->stats_path = *folder / "stats.json";
  state->settings = read_settings_file(state->settings_path);
  state->history = HistoryStore{state->history_path, read_history_file(state->history_path)};
  state->stats = read_stats_file(state->stats_path);
  state->audio = audio::spawn_audio_thread();

  auto tray = build_tray(app);
  if (!tray) return std::unexpected(tray.error());
  {
    std::lock_guard lock(state->tray_lock);
    state->tray = std::move(*tray);
  }
  app.manage<AppState>(state);
  app.manage<Updates>(std::make_shared<Updates>());
  spawn_update_checks(app);

  bool onboarded = state->settings_copy().onboarded;
  spawn_hotkey_thread(state);
  start_setup(state);
  state.reset();
  if (!onboarded) show_main_window(app);
  return {};
}

}  // namespace murla::app
