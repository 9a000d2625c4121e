/*
 * Builds the shared AppState at start-up. It creates the private data folder, reads settings,
 * history and statistics from it, starts the audio thread and builds the tray. It then registers
 * the state and the updater with the application, so the tray and status code can find them
 * through try_state. Finally it starts the hotkey thread and the engine start-up, each holding its
 * own reference to the state.
 */
#include "state/setup.hpp"

#include <filesystem>
#include <system_error>

#include "murla/core/log.hpp"
#include "murla/core/fs.hpp"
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
  // History and vocabulary are the user's alone.
  if (auto made = create_private_folder(*folder, "murla_lib::state"); !made) return std::unexpected(io_error(made.error()));

  auto state = std::make_shared<AppState>();
  state->app = app;
  state->models_dir = *folder / "models";
  state->settings_path = *folder / "settings.json";
  state->history_path = *folder / "history.json";
  state->stats_path = *folder / "stats.json";
  // Each reader receives a pointer to a kept flag, which the pipeline checks later before it
  // writes that file.
  state->settings = read_settings_file(state->settings_path, &state->settings_file.kept);
  state->history = HistoryStore{state->history_path, read_history_file(state->history_path, &state->history_file.kept)};
  state->stats = read_stats_file(state->stats_path, &state->stats_file.kept);
  state->audio = audio::spawn_audio_thread();

  auto tray = build_tray(app);
  if (!tray) return std::unexpected(tray.error());
  // With nothing to show the icon (a desktop without a tray host) the window is the only way to
  // the program: it opens at every start.
  const bool tray_hosted = tray->icon.hosted().value_or(true);
  if (!tray_hosted) {
    log::get("murla_lib::state")->info("the desktop shows no tray icons; opening the main window");
  }
  {
    std::lock_guard lock(state->tray_lock);
    state->tray = std::move(*tray);
  }
  app.manage<AppState>(state);
  app.manage<Updates>(std::make_shared<Updates>());
  spawn_update_checks(app);

  // The onboarded flag is read before the threads start, and is used only to decide whether the
  // window opens.
  bool onboarded = state->settings_copy().onboarded;
  spawn_hotkey_thread(state);
  start_setup(state);
  // Only this local reference is dropped; the application's managed copy and the threads keep the
  // state alive.
  state.reset();
  // The main window opens for a user who is not yet onboarded, or when the tray icon cannot be
  // shown.
  if (!onboarded || !tray_hosted) show_main_window(app);
  return {};
}

}  // namespace murla::app
