#pragma once
// The one application status, its JSON form, the setter with its effects (event, tray, overlay)
// and the error report that returns to idle.

#include <cstdint>
#include <optional>
#include <string>

#include "murla/shell/shell.hpp"

namespace murla::app {

struct AppState;

struct Status {
  enum class Kind { Downloading, Loading, Idle, Paused, Recording, Transcribing, Formatting, Pasting, Error };
  Kind kind = Kind::Loading;
  float progress = 0;   // Downloading
  std::string file;     // Downloading
  std::string message;  // Error

  static Status downloading(float progress, std::string file) { return {Kind::Downloading, progress, std::move(file), {}}; }
  static Status loading() { return {Kind::Loading, 0, {}, {}}; }
  static Status idle() { return {Kind::Idle, 0, {}, {}}; }
  static Status paused() { return {Kind::Paused, 0, {}, {}}; }
  static Status recording() { return {Kind::Recording, 0, {}, {}}; }
  static Status transcribing() { return {Kind::Transcribing, 0, {}, {}}; }
  static Status formatting() { return {Kind::Formatting, 0, {}, {}}; }
  static Status pasting() { return {Kind::Pasting, 0, {}, {}}; }
  static Status error(std::string message) { return {Kind::Error, 0, {}, std::move(message)}; }

  friend bool operator==(const Status&, const Status&) = default;
};

inline constexpr int OVERLAY_HIDE_DELAY_MS = 420;
inline constexpr int OVERLAY_BOTTOM_MARGIN = 72;
inline constexpr int ERROR_CLEAR_DELAY_SECS = 4;

std::string_view kind_name(Status::Kind kind);
// The statuses during which the overlay shows.
bool is_overlay_kind(Status::Kind kind);

// Compact JSON: {"kind":...} with "progress" and "file", or "message".
std::string serialize_status(const Status& status);

// The overlay's outer top-left corner for a monitor and the overlay's outer size.
shell::Position overlay_position(const shell::Monitor& monitor, shell::Size window);
// trunc(scale × 72), saturating; NaN gives 0.
std::int32_t overlay_margin(double scale_factor);

void set_status(AppState& state, const Status& status);
Status current_status(AppState& state);
void report_error(AppState& state, const std::string& message);

}  // namespace murla::app
