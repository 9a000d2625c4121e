/*
 * Keeps the one pending release in the application's Updates slot and carries it from check to
 * install. check_for_update first asks whether this copy can be replaced where it runs. It then
 * builds an updater from the registered UpdateSource or the build settings, stores any release it
 * finds under the slot's lock, and tells the tray and the page through the "update" event.
 * install_pending_update needs an idle or paused status and claims update_installing; it then
 * copies the pending release, downloads, stages and installs it, and restarts. The periodic task,
 * the commands and the tray entry all go through these two functions.
 */
#include "updater/updates.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "tray/tray.hpp"

namespace murla::app {

namespace {

// These are the user's words on the page and in the tray; check_error_text and install_error_text
// choose among them, while the cause goes to the log.
constexpr std::string_view CONFIG_TEXT = "Oppdateringstjenesten er feil konfigurert. Dette skyldes ikke nettverket ditt.";
constexpr std::string_view OFFLINE_TEXT = "Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.";
constexpr std::string_view NOT_MANAGED_TEXT = "Oppdateringstilstanden er ikke registrert.";
constexpr std::string_view NOT_READY_TEXT = "Murla er ikke klar.";
constexpr std::string_view BUSY_TEXT = "Murla er opptatt. Prøv igjen når statusen er «Klar».";
constexpr std::string_view ALREADY_TEXT = "En oppdatering installeres allerede.";
constexpr std::string_view NOTHING_TEXT = "Ingen oppdatering er klar.";
constexpr std::string_view FAILED_TEXT = "Oppdateringen feilet. Start Murla på nytt.";
constexpr std::string_view DOWNLOADING_TEXT = "Laster ned oppdatering";
constexpr std::string_view NOT_AUTOMATIC_TEXT = "Denne kopien av Murla oppdateres ikke automatisk: ";
// Why an install stopped before anything changed.
constexpr std::string_view SIGNATURE_TEXT = "Oppdateringen ble avvist fordi signaturen ikke stemmer. Ingenting er endret.";
constexpr std::string_view PACKAGE_TEXT =
    "Oppdateringen ble avvist fordi innholdet i pakken ikke stemmer. Ingenting er endret.";
constexpr std::string_view FOLDER_TEXT = "Oppdateringen ble avvist fordi Murla-mappen er endret. Ingenting er endret.";
constexpr std::string_view DOWNLOAD_TEXT = "Oppdateringen kunne ikke lastes ned. Sjekk at du er på nett og prøv igjen.";
constexpr std::string_view SERVER_TEXT = "Oppdateringsserveren sendte ikke pakken. Prøv igjen senere.";
constexpr std::string_view DISK_TEXT = "Oppdateringen kunne ikke lagres på disken. Ingenting er endret.";
constexpr std::string_view INSTALL_TEXT = "Oppdateringen kunne ikke installeres. Ingenting er endret.";

std::shared_ptr<spdlog::logger> updater_log() { return log::get("murla_lib::updater"); }

// These are the only statuses an install may start from and go on from; every other status counts
// as busy.
bool idle_or_paused(Status::Kind kind) { return kind == Status::Kind::Idle || kind == Status::Kind::Paused; }

update::Settings build_settings() {
  const UpdaterSettings s = updater_settings();
  update::Settings out;
  out.endpoints = s.endpoints;
  out.public_key = s.public_key;
  // Any mode other than the two named ones, the empty string included, gives Passive.
  if (s.windows_install_mode == "basicUi") {
    out.windows_install_mode = update::InstallMode::BasicUi;
  } else if (s.windows_install_mode == "quiet") {
    out.windows_install_mode = update::InstallMode::Quiet;
  } else {
    out.windows_install_mode = update::InstallMode::Passive;
  }
  return out;
}

// Where the updater looks: a registered UpdateSource, else the build settings.
UpdateSource update_source(const shell::AppHandle& app) {
  auto registered = app.try_state<UpdateSource>();
  return registered ? *registered : default_update_source();
}

// The updater is built from the source's settings and options and this program's VERSION. A build
// error keeps its updater kind, so is_config_error can still sort it.
UpdateResult<update::Updater> build_updater(const shell::AppHandle& app) {
  const UpdateSource source = update_source(app);
  auto u = update::Updater::build(source.settings, VERSION, source.options);
  if (!u) return std::unexpected(UpdateFailure::from(u.error()));
  return std::move(*u);
}

// Why this program is offered no updates, logged once for each reason.
void log_not_installable(const std::string& why) {
  // The last reason logged is kept under its own lock, because the periodic task and a check
  // command each run as a task and can overlap. A reason is logged again only when it differs from
  // the one before, so the reasons A, A, B, A log A, B and A.
  static std::mutex lock;
  static std::string logged;
  std::lock_guard guard(lock);
  if (why == logged) return;
  logged = why;
  updater_log()->info("no updates are offered: {}", why);
}

// Sets update_installing back to false on every way out, except after a successful install.
class InstallGuard {
public:
  explicit InstallGuard(AppState& state) : state_(state) {}
  ~InstallGuard() {
    if (armed_) state_.update_installing.store(false);
  }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  // Called once the install step has succeeded, so the flag stays set while the restart runs;
  // install_failed clears it if the restart comes back.
  void keep_set() { armed_ = false; }

private:
  AppState& state_;
  bool armed_ = true;
};

}  // namespace

UpdateSource default_update_source() { return UpdateSource{build_settings(), {}}; }

std::string serialize_update_info(const UpdateInfo& info) {
  // Builds the "update" event's JSON by hand. With current X and nothing pending it gives
  // {"current":"X","available":null}; not_automatic is added as a third key only when it is set.
  std::string out = "{\"current\":" + json::quote(info.current) +
                    ",\"available\":" + (info.available ? json::quote(*info.available) : std::string("null"));
  if (info.not_automatic) out += ",\"not_automatic\":" + json::quote(*info.not_automatic);
  return out + "}";
}

UpdateInfo update_info(const shell::AppHandle& app) {
  UpdateInfo info{std::string(VERSION), std::nullopt};
  // Without a registered Updates slot, the answer is the running version with nothing available.
  if (auto updates = app.try_state<Updates>()) {
    std::lock_guard lock(updates->lock);
    if (updates->pending) info.available = updates->pending->version;
  }
  return info;
}

Result<void> emit_update_info(const shell::AppHandle& app, const UpdateInfo& info) {
  return app.emit("update", serialize_update_info(info));
}

void emit_update_progress(const shell::AppHandle& app, double fraction) {
  (void)app.emit("update-progress", std::isfinite(fraction) ? json::number(fraction) : std::string("null"));
}

bool is_config_error(const UpdateFailure& error) { return error.updater && update::is_config_error(*error.updater); }

UpdateFailure updates_not_managed() {
  updater_log()->warn("Updates is not managed; app.manage(Updates::default()) is missing");
  return UpdateFailure::other(std::string(NOT_MANAGED_TEXT));
}

UpdateResult<UpdateInfo> check_for_update(const shell::AppHandle& app) {
  // Asked before the updater's settings: a program that cannot be replaced where it runs (the
  // development build, which has no key either) is offered nothing and says why, rather than
  // that the release pipeline is broken.
  std::optional<update::PendingUpdate> found;
  std::optional<std::string> not_automatic;
  // installable decides from the options and the running version alone whether this copy can be
  // replaced. When it cannot, the check ends without building an updater, and the reason is
  // returned in not_automatic rather than as a failure.
  if (auto in_place = update::installable(update_source(app).options, VERSION); !in_place) {
    log_not_installable(in_place.error().message);
    not_automatic = std::string(NOT_AUTOMATIC_TEXT) + in_place.error().message;
  } else {
    auto updater = build_updater(app);
    // A failed build or check returns before anything is stored, so an earlier pending release
    // stays in the slot.
    if (!updater) return std::unexpected(updater.error());
    auto checked = updater->check();
    if (!checked) return std::unexpected(UpdateFailure::from(checked.error()));
    found = std::move(*checked);
  }
  if (found) {
    // The version is copied out before the release is moved into the slot, because the tray
    // entry's text needs it.
    const std::string version = found->version;
    auto updates = app.try_state<Updates>();
    if (!updates) return std::unexpected(updates_not_managed());
    {
      std::lock_guard lock(updates->lock);
      updates->pending = std::move(*found);
    }
    set_update_item_text(app, version);
  }
  // The answer is read back from the slot. A check that finds nothing does not clear it, so an
  // earlier pending release is still reported as available.
  UpdateInfo info = update_info(app);
  info.not_automatic = std::move(not_automatic);
  (void)emit_update_info(app, info);
  return info;
}

void remove_update_leftovers(const shell::AppHandle& app) {
  auto registered = app.try_state<UpdateSource>();
  const update::Leftovers leftovers = update::remove_leftovers(registered ? registered->options : update::Options{});
  for (const auto& folder : leftovers.restored)
    updater_log()->warn("an unfinished update had moved the installed folder aside; put it back: {}", folder);
  for (const auto& removed : leftovers.removed) updater_log()->info("removed what an unfinished update left: {}", removed);
  for (const auto& kept : leftovers.kept) updater_log()->info("kept what an unfinished update left: {}", kept);
}

void run_update_checks(const shell::AppHandle& app, const UpdateSchedule& schedule) {
  remove_update_leftovers(app);
  std::this_thread::sleep_for(schedule.first_delay);
  // Rounds count from 1, and the wait comes only between checks. With rounds = 2 the task checks,
  // sleeps one interval, checks again and returns; without rounds it never returns.
  for (int round = 1;; ++round) {
    auto result = check_for_update(app);
    // A failed round is only logged and the loop goes on: a configuration error at warning level,
    // anything else at debug level.
    if (result) {
      if (result->available) updater_log()->info("update available: {}", *result->available);
    } else if (is_config_error(result.error())) {
      updater_log()->warn("update check failed, release pipeline may be broken: {}", result.error().message);
    } else {
      updater_log()->debug("update check skipped: {}", result.error().message);
    }
    if (schedule.rounds && round >= *schedule.rounds) return;
    std::this_thread::sleep_for(schedule.interval);
  }
}

void spawn_update_checks(const shell::AppHandle& app) {
  app.spawn_task([app] { run_update_checks(app); });
}

std::int32_t update_percent(double fraction) {
  // Worked examples: 0.999 gives 99.9 and so 99; -0.005 gives -0.5 and so 0; 3e7 gives 3e9, which
  // is above the 32-bit maximum, and so 2147483647.
  const double p = fraction * 100.0;
  if (std::isnan(p)) return 0;
  if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (p <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(p);  // truncation toward zero
}

std::optional<DownloadProgress::Report> DownloadProgress::on_chunk(std::size_t length,
                                                                   std::optional<std::uint64_t> total) {
  // The byte count is kept across chunks. A total that is absent or 0 makes the fraction 0, so an
  // unsized download reports once, with the plain DOWNLOADING_TEXT, and never again.
  downloaded_ += length;
  const bool sized = total && *total != 0;
  const double fraction = sized ? static_cast<double>(downloaded_) / static_cast<double>(*total) : 0.0;
  const std::int32_t percent = update_percent(fraction);
  // last_percent_ starts at -1, so the first chunk always reports. With a total of 1000 bytes,
  // chunks of 5 and 5 give 0 % and then 1 %, two reports; a further 3 bytes stay at 1 % and report
  // nothing.
  if (percent == last_percent_) return std::nullopt;
  last_percent_ = percent;
  return Report{fraction, sized ? fmt::format("{}, {} %", DOWNLOADING_TEXT, percent) : std::string(DOWNLOADING_TEXT)};
}

void restore_pause_after_update(AppState& state, bool was_paused) {
  // Undoes only the pause the install made: a program that was already paused stays paused, and
  // otherwise a status that is still paused goes back to idle.
  if (!was_paused) (void)set_status_if(state, Status::paused(), Status::idle());
}

void clear_pending_update(const shell::AppHandle& app) {
  if (auto updates = app.try_state<Updates>()) {
    std::lock_guard lock(updates->lock);
    // The slot is emptied under its lock; then the tray entry loses its version and the page is
    // told that nothing is available.
    updates->pending.reset();
  }
  set_update_item_text(app, std::nullopt);
  (void)emit_update_info(app, update_info(app));
}

UpdateResult<void> install_pending_update(const shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return std::unexpected(UpdateFailure::other(std::string(NOT_READY_TEXT)));
  // These checks change nothing: a missing AppState, a busy status or an install already running
  // each ends the call at once.
  if (!idle_or_paused(current_status(*state).kind)) return std::unexpected(UpdateFailure::other(std::string(BUSY_TEXT)));
  // exchange returns the old value, so of two calls at once only the first sees false and goes on.
  // The guard is made after this line, so a call turned away here never clears the flag the other
  // call holds.
  if (state->update_installing.exchange(true)) return std::unexpected(UpdateFailure::other(std::string(ALREADY_TEXT)));
  InstallGuard guard(*state);

  auto updates = app.try_state<Updates>();
  // Every return before keep_set clears update_installing through the guard.
  if (!updates) return std::unexpected(UpdateFailure::other(std::string(NOT_MANAGED_TEXT)));
  PendingUpdate pending;
  {
    std::lock_guard lock(updates->lock);
    if (!updates->pending) return std::unexpected(UpdateFailure::other(std::string(NOTHING_TEXT)));
    // The release is copied and the lock is released, so a check may replace the slot during the
    // long download without waiting for it.
    pending = *updates->pending;
  }
  // Whatever can fail before anything changes is asked first: the pause and the stopped
  // language-model server come only for an install that can go through.
  auto updater = build_updater(app);
  if (!updater) return std::unexpected(updater.error());
  if (auto in_place = updater->installable(); !in_place) return std::unexpected(UpdateFailure::from(in_place.error()));

  // Read before the install pauses the program, so restore_pause_after_update knows whether the
  // pause was the install's own.
  const bool was_paused = current_status(*state).kind == Status::Kind::Paused;
  (void)set_status_if(*state, Status::idle(), Status::paused());
  show_tray_progress(app, std::string(DOWNLOADING_TEXT));
  // A failure before the install step: the pause undone, the release kept for another try.
  auto give_up = [&](UpdateFailure failure) {
    restore_pause_after_update(*state, was_paused);
    state->update_installing.store(false);
    refresh_tray(app);
    return std::unexpected(std::move(failure));
  };

  DownloadProgress progress;
  // This callback runs for each chunk; the page and the tray hear of it only when the whole
  // percent changes, which DownloadProgress decides.
  auto package = updater->download(pending, [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (auto report = progress.on_chunk(length, total)) {
      emit_update_progress(app, report->fraction);
      show_tray_progress(app, report->tray_text);
    }
  });
  if (!package) return give_up(UpdateFailure::from(package.error()));
  auto staged = updater->stage(pending, std::move(*package));
  if (!staged) return give_up(UpdateFailure::from(staged.error()));
  // The status is read again because it may have changed during the download and staging; anything
  // other than idle or paused gives up before the install step.
  if (!idle_or_paused(current_status(*state).kind)) return give_up(UpdateFailure::other(std::string(BUSY_TEXT)));

  // Full progress is sent before the language-model server is stopped and the install begins,
  // whatever the last chunk reported.
  emit_update_progress(app, 1.0);
  stop_llama_server(*state);

  auto install_failed = [&](update::UpdateError error) {
    // A failure at the install step sets an error status instead of restoring the pause. It marks
    // the failure install_step, so install_error_text answers with FAILED_TEXT.
    log::get("murla_lib::state")->warn("{}", FAILED_TEXT);
    set_status(*state, Status::error(std::string(FAILED_TEXT)));
    state->update_installing.store(false);
    refresh_tray(app);
    UpdateFailure failure = UpdateFailure::from(std::move(error));
    failure.install_step = true;
    return std::unexpected(std::move(failure));
  };
  auto installed = updater->install(std::move(*staged));
  if (!installed) return install_failed(installed.error());

  guard.keep_set();
  // The slot is emptied before the restart, so a restart that comes back leaves no pending release
  // to install again.
  clear_pending_update(app);
  // The restart returns only when the new program could not be started: the old one goes on
  // as after a failed install step.
  auto restarted = updater->restart();
  return install_failed(restarted.error());
}

std::string update_state(const shell::AppHandle& app) { return serialize_update_info(update_info(app)); }

std::string check_error_text(const UpdateFailure& error) {
  // Failures that do not come from the updater, such as the busy or not-ready ones, already carry
  // the user's words. Updater failures are sorted only into configuration and offline.
  if (!error.updater) return error.message;
  return std::string(is_config_error(error) ? CONFIG_TEXT : OFFLINE_TEXT);
}

std::string install_error_text(const UpdateFailure& error) {
  if (!error.updater) return error.message;
  // install_step is asked first, so a failed install step always gives FAILED_TEXT, whatever kind
  // the updater's error has.
  if (error.install_step) return std::string(FAILED_TEXT);
  using update::ErrorKind;
  switch (error.updater->kind) {
    case ErrorKind::Signature:
    case ErrorKind::Base64:
    case ErrorKind::SignatureText:
      return std::string(SIGNATURE_TEXT);
    case ErrorKind::Archive:
      return std::string(PACKAGE_TEXT);
    // The check found the folder fit to be replaced; it has changed since.
    case ErrorKind::Installer:
      return std::string(FOLDER_TEXT);
    case ErrorKind::Io:
      return std::string(DISK_TEXT);
    case ErrorKind::Network:
      return std::string(SERVER_TEXT);
    default:
      break;
  }
  // Kinds not listed above land here. A configuration error, which includes an HTTP answer from
  // 400 to 499, gives CONFIG_TEXT; any other Http error gives DOWNLOAD_TEXT, and the rest give
  // INSTALL_TEXT.
  if (is_config_error(error)) return std::string(CONFIG_TEXT);
  if (error.updater->kind == ErrorKind::Http) return std::string(DOWNLOAD_TEXT);
  return std::string(INSTALL_TEXT);
}

void check_update(const shell::Invoke& request) {
  // The check runs as a task, so the command returns at once; the request is captured by value and
  // answered from inside the task.
  request.app().spawn_task([request] {
    auto result = check_for_update(request.app());
    if (result) {
      request.resolve_raw(serialize_update_info(*result));
    } else {
      request.reject(check_error_text(result.error()));
    }
  });
}

void install_update(const shell::Invoke& request) {
  request.app().spawn_task([request] {
    auto result = install_pending_update(request.app());
    if (result) {
      request.resolve_raw("null");
    } else {
      // The page gets the user's words; the log keeps the cause.
      updater_log()->warn("update install failed: {}", result.error().message);
      request.reject(install_error_text(result.error()));
    }
  });
}

void tray_update_clicked(const shell::AppHandle& app) {
  UpdateInfo info = update_info(app);
  // With nothing pending, the entry opens the settings instead of starting a check.
  if (!info.available) {
    show_main_window(app);
    // The settings page with the update card in view.
    (void)app.emit("navigate", json::quote("update"));
    return;
  }
  auto result = install_pending_update(app);
  // A refused or failed install is logged, and the main window is shown.
  if (!result) {
    log::get("murla_lib::tray")->error("update install failed: {}", result.error().message);
    show_main_window(app);
  }
}

}  // namespace murla::app
