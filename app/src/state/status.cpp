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
    spawn_detached("", SPAWN_FAILED, [app = state.app, window = *overlay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(OVERLAY_HIDE_DELAY_MS));
      auto st = app.try_state<AppState>();
      if (!st) return;
      if (!is_overlay_kind(current_status(*st).kind)) (void)window.hide();
    });
    return;
  }

  std::optional<shell::Monitor> monitor;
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
  return "idle";
}

bool is_overlay_kind(Status::Kind kind) {
  return kind == Status::Kind::Recording || kind == Status::Kind::Transcribing ||
         kind == Status::Kind::Formatting || kind == Status::Kind::Pasting;
}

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
  std::int32_t spare = wrap(m.width - w.width);
  std::int32_t x = wrap(static_cast<std::uint32_t>(m.x) + static_cast<std::uint32_t>(spare / 2));
  std::uint32_t below = static_cast<std::uint32_t>(overlay_margin(m.scale_factor)) + w.height;
  std::int32_t y = wrap(static_cast<std::uint32_t>(m.y) + m.height - below);
  return {x, y};
}

void set_status(AppState& state, const Status& status) {
  {
    std::lock_guard lock(state.status_lock);
    state.status = status;
  }
  publish_status(state, status);
}

Status current_status(AppState& state) {
  std::lock_guard lock(state.status_lock);
  return state.status;
}

void report_error(AppState& state, const std::string& message) {
  log::get("murla_lib::state")->warn("{}", message);
  set_status(state, Status::error(message));
  spawn_detached("", SPAWN_FAILED, [app = state.app] {
    std::this_thread::sleep_for(std::chrono::seconds(ERROR_CLEAR_DELAY_SECS));
    auto st = app.try_state<AppState>();
    if (!st) return;
    if (current_status(*st).kind != Status::Kind::Error) return;
    if (!st->has_transcriber()) return;
    // The check and the store are one step, so a status another thread set meanwhile stays.
    {
      std::lock_guard lock(st->status_lock);
      if (st->status.kind != Status::Kind::Error) return;
      st->status = Status::idle();
    }
    publish_status(*st, Status::idle());
  });
}

}  // namespace murla::app
