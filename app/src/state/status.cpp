/*
 * Keeps the single application status. Every change goes through change_status, which decides and
 * stores under status_lock and increments the stamp. It then publishes the status outside the lock
 * as an event, a tray update, and an overlay show or a delayed hide. The conditional setters build
 * on it, either by stamp (set_status_after) or by equal value (set_status_if). report_error stores
 * an error, then a detached thread later turns it back to idle. The JSON form of a status and the
 * overlay's placement also live here.
 */
#include "state/status.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

namespace murla::app {

namespace {

constexpr std::string_view SPAWN_FAILED = "failed to spawn thread";

// Event, tray and overlay for a status that has just been stored. No lock is held here.
void publish_status(AppState& state, const Status& status) {
  std::string json = serialize_status(status);
  // Off by default; the way to follow a dictation from outside the program.
  log::get("murla_lib::state")->debug("status {}", json);
  (void)state.app.emit("status", std::move(json));

  if (auto tray = state.tray_copy()) {
    apply_tray_status(*tray, status, state.update_installing.load());
  }

  auto overlay = state.app.get_window("overlay");
  if (!overlay) return;
  if (!is_overlay_kind(status.kind)) {
    // The hide is delayed and the status is checked again, so the overlay stays visible if an
    // overlay kind returns within the delay; if try_state yields nothing, the thread ends.
    spawn_detached("", SPAWN_FAILED, [app = state.app, window = *overlay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(OVERLAY_HIDE_DELAY_MS));
      auto st = app.try_state<AppState>();
      if (!st) return;
      if (!is_overlay_kind(current_status(*st).kind)) (void)window.hide();
    });
    return;
  }

  std::optional<shell::Monitor> monitor;
  // The primary monitor comes first, then the overlay's own; if neither is known, the overlay
  // shows where it already is.
  if (auto primary = state.app.primary_monitor(); primary && *primary) {
    monitor = **primary;
  } else if (auto own = overlay->current_monitor(); own && *own) {
    monitor = **own;
  }
  if (monitor) {
    if (auto size = overlay->outer_size()) {
      (void)overlay->set_position(overlay_position(*monitor, *size));
    }
  }
  (void)overlay->show();
}

}  // namespace

std::string_view kind_name(Status::Kind kind) {
  switch (kind) {
    case Status::Kind::Downloading: return "downloading";
    case Status::Kind::Loading: return "loading";
    case Status::Kind::Idle: return "idle";
    case Status::Kind::Paused: return "paused";
    case Status::Kind::Recording: return "recording";
    case Status::Kind::Transcribing: return "transcribing";
    case Status::Kind::Formatting: return "formatting";
    case Status::Kind::Pasting: return "pasting";
    case Status::Kind::Error: return "error";
  }
  // Reached only for a value outside the enumerators.
  return "idle";
}

bool is_overlay_kind(Status::Kind kind) {
  return kind == Status::Kind::Recording || kind == Status::Kind::Transcribing ||
         kind == Status::Kind::Formatting || kind == Status::Kind::Pasting;
}

// An idle status gives {"kind":"idle"}; only the downloading and error kinds add fields.
std::string serialize_status(const Status& status) {
  std::string out = "{\"kind\":";
  out += json::quote(kind_name(status.kind));
  if (status.kind == Status::Kind::Downloading) {
    out += ",\"progress\":";
    out += json::number(status.progress);
    out += ",\"file\":";
    out += json::quote(status.file);
  } else if (status.kind == Status::Kind::Error) {
    out += ",\"message\":";
    out += json::quote(status.message);
  }
  out += '}';
  return out;
}

// Example: a scale of 1.5 gives 108 and 1.25 gives 90; products beyond the int32 range saturate at
// its ends.
std::int32_t overlay_margin(double scale_factor) {
  double m = scale_factor * static_cast<double>(OVERLAY_BOTTOM_MARGIN);
  if (std::isnan(m)) return 0;
  if (m >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (m <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(m);
}

shell::Position overlay_position(const shell::Monitor& m, shell::Size w) {
  // 32-bit arithmetic that wraps on overflow: done on unsigned values, read back as signed.
  auto wrap = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
  // Example: a 1920×1080 monitor at (0, 0) with scale 1 and a 400×80 overlay give a spare of 1520,
  // x = 760, below = 72 + 80 = 152, and y = 928. An overlay wider than the monitor gives a
  // negative spare, which places x left of the monitor's edge.
  std::int32_t spare = wrap(m.width - w.width);
  std::int32_t x = wrap(static_cast<std::uint32_t>(m.x) + static_cast<std::uint32_t>(spare / 2));
  std::uint32_t below = static_cast<std::uint32_t>(overlay_margin(m.scale_factor)) + w.height;
  std::int32_t y = wrap(static_cast<std::uint32_t>(m.y) + m.height - below);
  return {x, y};
}

namespace {

// Runs `next` on the stored status and its stamp under the lock; a status it returns is stored
// with a new stamp and then published outside the lock.
template <class F>
std::optional<StatusStamp> change_status(AppState& state, F&& next) {
  std::optional<Status> changed;
  StatusStamp stamp;
  {
    std::lock_guard lock(state.status_lock);
    // next sees the status and stamp read together under the lock, so its decision and the store
    // form one step.
    changed = next(static_cast<const Status&>(state.status), state.status_stamp);
    if (!changed) return std::nullopt;
    state.status = *changed;
    // The first store yields stamp 1, so stamp 0 names the initial loading status.
    stamp = ++state.status_stamp;
  }
  // Publishing happens after the lock is released, so tray and window calls never run under
  // status_lock.
  publish_status(state, *changed);
  return stamp;
}

}  // namespace

StatusStamp set_status(AppState& state, const Status& status) {
  // The lambda always returns a status, so dereferencing the result is valid.
  return *change_status(state, [&](const Status&, StatusStamp) { return std::optional<Status>(status); });
}

std::optional<StatusStamp> set_status_after(AppState& state, StatusStamp after, const Status& status) {
  return change_status(state, [&](const Status&, StatusStamp latest) -> std::optional<Status> {
    // Any store in between makes this fail, even one that stored the same value.
    if (latest != after) return std::nullopt;
    return status;
  });
}

std::optional<StatusStamp> set_status_if(AppState& state, const Status& expected, const Status& status) {
  return change_status(state, [&](const Status& now, StatusStamp) -> std::optional<Status> {
    // Whole values are compared, so an error status matches only when its message is the same too.
    if (now != expected) return std::nullopt;
    return status;
  });
}

void set_paused_if_possible(AppState& state, bool paused) {
  if (paused) {
    (void)set_status_if(state, Status::idle(), Status::paused());
  } else {
    (void)set_status_if(state, Status::paused(), Status::idle());
  }
}

void toggle_paused(AppState& state) {
  (void)change_status(state, [](const Status& now, StatusStamp) -> std::optional<Status> {
    if (now.kind == Status::Kind::Idle) return Status::paused();
    if (now.kind == Status::Kind::Paused) return Status::idle();
    return std::nullopt;
  });
}

Status current_status(AppState& state) {
  std::lock_guard lock(state.status_lock);
  return state.status;
}

std::pair<Status, StatusStamp> current_status_stamped(AppState& state) {
  std::lock_guard lock(state.status_lock);
  return {state.status, state.status_stamp};
}

void report_error(AppState& state, const std::string& message, std::optional<StatusStamp> after) {
  log::get("murla_lib::state")->warn("{}", message);
  if (after) {
    // When the store is refused, no clearing thread starts, and the status the other thread set
    // stays.
    if (!set_status_after(state, *after, Status::error(message))) return;
  } else {
    set_status(state, Status::error(message));
  }
  spawn_detached("", SPAWN_FAILED, [app = state.app] {
    std::this_thread::sleep_for(std::chrono::seconds(ERROR_CLEAR_DELAY_SECS));
    auto st = app.try_state<AppState>();
    if (!st) return;
    if (current_status(*st).kind != Status::Kind::Error) return;
    // Without a loaded transcriber, the error stays shown and is not turned back to idle.
    if (!st->has_transcriber()) return;
    // Any error counts, also a later one; the check and the store are one step, so a status
    // another thread set meanwhile stays.
    (void)change_status(*st, [](const Status& now, StatusStamp) -> std::optional<Status> {
      if (now.kind != Status::Kind::Error) return std::nullopt;
      return Status::idle();
    });
  });
}

}  // namespace murla::app
