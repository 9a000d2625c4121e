#include "state/hotkey_loop.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "murla/core/json.hpp"
#include "murla/core/thread.hpp"
#include "murla/platform/hotkey.hpp"
#include "murla/platform/sound_cues.hpp"
#include "state/app_state.hpp"
#include "state/pipeline.hpp"

namespace murla::app {

namespace {

void set_hotkey_error(AppState& state, std::optional<std::string> text) {
  std::lock_guard lock(state.hotkey_error_lock);
  state.hotkey_error = std::move(text);
}

bool play_sounds(AppState& state) {
  std::shared_lock lock(state.settings_lock);
  return state.settings.play_sounds;
}

}  // namespace

void emit_levels(std::shared_ptr<AppState> state) {
  while (current_status(*state).kind == Status::Kind::Recording) {
    float level = state->audio.level->load();
    (void)state->app.emit("level", std::isfinite(level) ? json::number(level) : std::string("null"));
    std::this_thread::sleep_for(std::chrono::milliseconds(LEVEL_INTERVAL_MS));
  }
}

void hotkey_loop(std::shared_ptr<AppState> state) {
  auto [sender, receiver] = channel<platform::HotkeyEvent>();

  for (;;) {
    Hotkey hotkey = state->settings_copy().hotkey;
    auto started = platform::start_hook(sender, hotkey);
    if (started) break;
    if (started.error().kind() == platform::HotkeyError::Kind::PermissionDenied) {
      set_hotkey_error(*state, "Murla trenger tilgang til Tilgjengelighet for hurtigtasten.");
      std::this_thread::sleep_for(std::chrono::seconds(HOOK_RETRY_DELAY_SECS));
      continue;
    }
    set_hotkey_error(*state, started.error().message());
    return;
  }
  {
    std::lock_guard lock(state->hook_active_lock);
    state->hook_active = true;
  }
  set_hotkey_error(*state, std::nullopt);
  (void)state->app.emit("permissions", "{\"accessibility\":null}");

  // Whether this loop started the capture that is running. A release counts only for a capture
  // it started, so a second release while the status is still `recording` for a dictation that
  // has already been handed to its pipeline changes nothing.
  bool capturing = false;
  while (auto event = receiver.recv()) {
    if (*event == platform::HotkeyEvent::Pressed) {
      if (current_status(*state).kind != Status::Kind::Idle) continue;
      if (state->update_installing.load()) continue;
      auto reply = state->audio.start();
      if (!reply) {
        report_error(*state, fmt::format("Fikk ikke startet mikrofonen. {}", reply.error()));
        continue;
      }
      capturing = true;
      set_status(*state, Status::recording());
      if (play_sounds(*state)) platform::play_start_cue();
      spawn_detached("", "failed to spawn thread", [state] { emit_levels(state); });
    } else {
      if (current_status(*state).kind != Status::Kind::Recording || !capturing) continue;
      capturing = false;
      audio::Recording recording = state->audio.stop();
      if (play_sounds(*state)) platform::play_stop_cue();
      if (recording.sample_rate == 0 || recording.channels == 0) {
        set_status(*state, Status::idle());
        continue;
      }
      double seconds = recording_seconds(recording);
      if (seconds >= MIN_RECORDING_SECONDS) {
        spawn_detached("murla-pipeline", "pipeline thread",
                       [state, rec = std::move(recording)]() mutable { run_pipeline(std::move(rec), state); });
      } else {
        set_status(*state, Status::idle());
      }
    }
  }
}

void spawn_hotkey_thread(const std::shared_ptr<AppState>& state) {
  spawn_detached("murla-hotkey-events", "hotkey thread", [state] { hotkey_loop(state); });
}

}  // namespace murla::app
