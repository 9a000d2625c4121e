#pragma once
// The pending update, the periodic check, the install with its progress, and the bodies of the
// update commands and of the tray's update entry.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "murla/shell/shell.hpp"
#include "murla/update/updater.hpp"

namespace murla::app {

struct AppState;

using PendingUpdate = update::PendingUpdate;

inline constexpr int UPDATE_FIRST_CHECK_DELAY_SECS = 10;
inline constexpr int UPDATE_CHECK_INTERVAL_SECS = 21'600;

// Where the updater looks, how it reaches the server and where it installs. The program
// registers none and uses the build settings with the default options; tests register one that
// points at a server and a folder of their own.
struct UpdateSource {
  update::Settings settings;
  update::Options options;
};
UpdateSource default_update_source();

// The application-wide slot of the pending update.
struct Updates {
  std::mutex lock;
  std::optional<PendingUpdate> pending;
};

struct UpdateInfo {
  std::string current;
  std::optional<std::string> available;
  // Set by a check when this program cannot be replaced where it runs: the line the settings
  // page shows, with the reason. Written only when set.
  std::optional<std::string> not_automatic;
};

// An error of the update operations: the updater's own (with its kind), or another one.
struct UpdateFailure {
  std::optional<update::UpdateError> updater;
  std::string message;
  // The install step itself failed: the program may be half way and says so in its status.
  bool install_step = false;

  static UpdateFailure from(update::UpdateError e) {
    std::string m = e.message;
    return {std::move(e), std::move(m)};
  }
  static UpdateFailure other(std::string m) { return {std::nullopt, std::move(m)}; }
};
template <class T>
using UpdateResult = std::expected<T, UpdateFailure>;

std::string serialize_update_info(const UpdateInfo& info);
UpdateInfo update_info(const shell::AppHandle& app);
// The "update" event; its failure is returned and every caller ignores it.
Result<void> emit_update_info(const shell::AppHandle& app, const UpdateInfo& info);
// The "update-progress" event: the fraction, null when it is not finite.
void emit_update_progress(const shell::AppHandle& app, double fraction);

// True for an updater error of a configuration kind or with an answer status from 400 to 499.
bool is_config_error(const UpdateFailure& error);
UpdateFailure updates_not_managed();

UpdateResult<UpdateInfo> check_for_update(const shell::AppHandle& app);
// What check_update answers for a failed check.
std::string check_error_text(const UpdateFailure& error);
// What install_update answers for a failed install: what stopped it, in the user's words.
std::string install_error_text(const UpdateFailure& error);

// The periodic check: waits `first_delay`, checks, then waits `interval` after each check.
// `rounds` limits the checks (tests); the program's task never ends.
struct UpdateSchedule {
  std::chrono::milliseconds first_delay{UPDATE_FIRST_CHECK_DELAY_SECS * 1000LL};
  std::chrono::milliseconds interval{UPDATE_CHECK_INTERVAL_SECS * 1000LL};
  std::optional<int> rounds;
};
// Removes what an unfinished install left and logs it; the periodic task starts with it.
void remove_update_leftovers(const shell::AppHandle& app);
void run_update_checks(const shell::AppHandle& app, const UpdateSchedule& schedule = {});
// Starts run_update_checks as a task; it holds one of the task runner's workers for good.
void spawn_update_checks(const shell::AppHandle& app);

// What one chunk of the download changes: a report only when the whole percent changes.
class DownloadProgress {
public:
  struct Report {
    double fraction = 0;
    std::string tray_text;
  };
  std::optional<Report> on_chunk(std::size_t length, std::optional<std::uint64_t> total);
  std::uint64_t downloaded() const { return downloaded_; }

private:
  std::uint64_t downloaded_ = 0;
  std::int32_t last_percent_ = -1;
};
// fraction × 100, truncated toward zero and saturated to 32 bits; NaN gives 0.
std::int32_t update_percent(double fraction);

UpdateResult<void> install_pending_update(const shell::AppHandle& app);
void restore_pause_after_update(AppState& state, bool was_paused);
void clear_pending_update(const shell::AppHandle& app);

// Command bodies.
std::string update_state(const shell::AppHandle& app);
void check_update(const shell::Invoke& request);
void install_update(const shell::Invoke& request);

void tray_update_clicked(const shell::AppHandle& app);

}  // namespace murla::app
