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

void hotkey_loop(std::shared_ptr<AppState> state, const HookStarter& start_hook) {
  auto [sender, receiver] = channel<platform::HotkeyEvent>();

  Hotkey hotkey;
  for (;;) {
    hotkey = state->settings_copy().hotkey;
    auto started = start_hook(sender, hotkey);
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
    // A hotkey saved while the hook was starting was not passed on, as the hook was not active
    // yet: it takes the saved one now. Saving passes a later change on under this lock, so the
    // newest hotkey is the last one set.
    std::lock_guard lock(state->hook_active_lock);
    state->hook_active = true;
    Hotkey saved = state->settings_copy().hotkey;
    if (saved != hotkey) platform::set_hotkey(saved);
  }
  set_hotkey_error(*state, std::nullopt);
  (void)state->app.emit("permissions", "{\"accessibility\":null}");

  // Whether this loop started the capture that is running, and the stamp of the `recording` it
  // set. Every capture started here is ended by the next release, whatever the status did
  // meanwhile (an engine start-up's statuses, a dictation that ended); a release without a
  // capture of its own changes nothing.
  bool capturing = false;
  StatusStamp recording_stamp = 0;
  while (auto event = receiver.recv()) {
    if (*event == platform::HotkeyEvent::Pressed) {
      if (capturing) continue;
      auto [status, stamp] = current_status_stamped(*state);
      if (status.kind != Status::Kind::Idle) continue;
      if (state->update_installing.load()) continue;
      auto reply = state->audio.start();
      if (!reply) {
        report_error(*state, fmt::format("Fikk ikke startet mikrofonen. {}", reply.error()), stamp);
        continue;
      }
      // The status may have changed while the capture started (a pause, an engine start-up):
      // then the press does not count.
      auto recording = set_status_after(*state, stamp, Status::recording());
      if (!recording) {
        (void)state->audio.stop();
        continue;
      }
      capturing = true;
      recording_stamp = *recording;
      if (play_sounds(*state)) platform::play_start_cue();
      spawn_detached("", "failed to spawn thread", [state] { emit_levels(state); });
    } else {
      if (!capturing) continue;
      capturing = false;
      audio::Recording recording = state->audio.stop();
      if (play_sounds(*state)) platform::play_stop_cue();
      const bool long_enough = recording.sample_rate != 0 && recording.channels != 0 &&
                               recording_seconds(recording) >= MIN_RECORDING_SECONDS;
      if (!long_enough) {
        (void)set_status_after(*state, recording_stamp, Status::idle());
        continue;
      }
      // The dictation shows its way when the status is still this recording's, or idle again
      // (an engine start-up ended during the hold); under any other status it runs unseen.
      StatusStamp handed = recording_stamp;
      if (auto claimed = set_status_if(*state, Status::idle(), Status::recording())) handed = *claimed;
      spawn_detached("murla-pipeline", "pipeline thread", [state, handed, rec = std::move(recording)]() mutable {
        run_pipeline(std::move(rec), state, handed);
      });
    }
  }
}

void spawn_hotkey_thread(const std::shared_ptr<AppState>& state) {
  spawn_detached("murla-hotkey-events", "hotkey thread", [state] { hotkey_loop(state); });
}

}  // namespace murla::app
