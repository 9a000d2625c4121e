#pragma once
// The one application status, its JSON form, the setter with its effects (event, tray, overlay)
// and the error report that returns to idle.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// Identifies one store of the status. A thread that set a status moves on from it only while no
// other store came in between, so it never replaces what another thread has set meanwhile.
using StatusStamp = std::uint64_t;

// Stores `status` and publishes it (event, tray, overlay); returns the store's stamp.
StatusStamp set_status(AppState& state, const Status& status);
// Stores `status` only while the store `after` is still the latest, in one step under the status
// lock; returns the new stamp, or nothing when another store came in between.
std::optional<StatusStamp> set_status_after(AppState& state, StatusStamp after, const Status& status);
// Stores `status` only while the status equals `expected`, in one step.
std::optional<StatusStamp> set_status_if(AppState& state, const Status& expected, const Status& status);
// Pauses (from idle) or resumes (from paused) in one step; any other status stays.
void set_paused_if_possible(AppState& state, bool paused);
// Pauses when idle, resumes when paused, in one step.
void toggle_paused(AppState& state);

Status current_status(AppState& state);
// The status with the stamp of its store, taken together.
std::pair<Status, StatusStamp> current_status_stamped(AppState& state);

// Logs `message`, shows it as the error status and returns to idle after 4 s. With `after`, the
// error replaces only the status of that store (it is logged in any case).
void report_error(AppState& state, const std::string& message, std::optional<StatusStamp> after = std::nullopt);

}  // namespace murla::app
