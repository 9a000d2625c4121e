/*
 * Dispatches the commands the pages send by name and answers each with raw JSON text or a
 * rejection message. Commands that need no application state are served first. Any other name is
 * checked against a fixed list before AppState is fetched, and a name outside that list returns
 * false with the request unanswered. Stateful commands copy what they need out of AppState under
 * the matching lock and serialise after releasing it. save_settings writes the file before
 * touching memory, then moves the hotkey and starts a new engine setup when the model, GPU use or
 * formatter changed.
 */
#include "commands/commands.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "engines/engine_startup.hpp"
#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/platform/data_folder.hpp"
#include "murla/platform/hotkey.hpp"
#include "murla/platform/paste.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"
#include "updater/updates.hpp"

namespace murla::app {

namespace {

constexpr std::string_view TEST_PASTE_TEXT = "Hei fra Murla. Innliming fungerer.";
// Seconds the detached test-paste thread sleeps before pasting TEST_PASTE_TEXT.
constexpr int TEST_PASTE_DELAY_SECS = 3;

#if defined(_WIN32)
// Reported to the pages as "os"; every non-Windows build reports Linux.
constexpr std::string_view OS_NAME = "Windows";
#else
constexpr std::string_view OS_NAME = "Linux";
#endif

// One choice for the pages as an object with "id", the to_name text of the value, and "label",
// shown as given.
template <class E>
json::Value option(E value, std::string_view label) {
  json::Value o = json::Value::object();
  o["id"] = std::string(to_name(value));
  o["label"] = std::string(label);
  return o;
}

std::string settings_json(const Settings& s) { return json::compact(settings_to_value(s)); }

// Returns at once, so the command is answered before the paste. The detached thread sleeps, pastes
// and passes restore on to paste_text. A failure can only be logged, because the request is long
// resolved by then.
void test_paste_later(bool restore) {
  spawn_detached("", "failed to spawn thread", [restore] {
    std::this_thread::sleep_for(std::chrono::seconds(TEST_PASTE_DELAY_SECS));
    if (auto pasted = platform::paste_text(TEST_PASTE_TEXT, restore); !pasted) {
      log::get("murla_lib::commands")->warn("test paste failed: {}", pasted.error().message());
    }
  });
}

}  // namespace

// The build's OS, GPU backend and version, plus the hotkeys, languages, speech models and
// formatters the settings page offers, each as an id and label pair, all in one compact JSON
// object.
std::string platform_info_json() {
  json::Value v = json::Value::object();
  v["os"] = std::string(OS_NAME);
  v["gpu_backend"] = std::string(MURLA_GPU_BACKEND);
  v["version"] = std::string(VERSION);
  v["hotkeys"] = json::Value::array({option(Hotkey::right_control, "Høyre Ctrl"), option(Hotkey::right_alt, "Høyre Alt")});
  v["languages"] = json::Value::array({option(Language::no, "Norsk bokmål"), option(Language::nn, "Norsk nynorsk"),
                                       option(Language::en, "Engelsk")});
  v["models"] = json::Value::array({option(SpeechModel::large, "Large (1,1 GB, best)"),
                                    option(SpeechModel::medium, "Medium (540 MB)"),
                                    option(SpeechModel::small, "Small (175 MB, raskest)")});
  v["formatters"] = json::Value::array({option(FormatterKind::rules, "Regler: tegnsetting og fyllord"),
                                        option(FormatterKind::local, "Lokal språkmodell (Qwen3 4B, 2,5 GB nedlasting)")});
  v["hotkey_hint"] =
      "Tasten svelges mens Murla kjører, så høyre Ctrl kan ikke brukes til andre snarveier samtidig.";
  return json::compact(v);
}

// Always the same answer, with accessibility null.
std::string permissions_info_json() { return "{\"accessibility\":null}"; }

// Returns the error text of a failed file write; memory, hotkey and engines are then left as they
// were.
std::optional<std::string> save_settings(const std::shared_ptr<AppState>& state, const Settings& settings) {
  bool engine_change;
  Hotkey old_hotkey;
  {
    std::shared_lock lock(state->settings_lock);
    // Only these three fields need a new engine run; a hotkey change is handled below without one.
    engine_change = settings.model != state->settings.model || settings.use_gpu != state->settings.use_gpu ||
                    settings.formatter != state->settings.formatter;
    old_hotkey = state->settings.hotkey;
  }
  // The file is written before memory, so the stored settings never hold values that the file
  // lacks.
  if (auto written = write_settings_file(state->settings_path, settings); !written) {
    return fmt::format("{}", written.error());
  }
  {
    std::unique_lock lock(state->settings_lock);
    state->settings = settings;
  }
  // hook_active_lock is held across the check and the call, so the hook cannot go inactive in
  // between. While the hook is inactive, only the stored setting changes.
  if (settings.hotkey != old_hotkey) {
    std::lock_guard lock(state->hook_active_lock);
    if (state->hook_active) platform::set_hotkey(settings.hotkey);
  }
  // This comes after the settings are stored, because load_engines reads the model, GPU use and
  // formatter from state->settings. start_setup never blocks; during a running setup it only marks
  // a rerun.
  if (engine_change) start_setup(state);
  return std::nullopt;
}

bool invoke_handler(const shell::Invoke& request) {
  const std::string& cmd = request.command();
  shell::AppHandle app = request.app();

  // Commands that need no application state.
  if (cmd == "get_platform") {
    request.resolve_raw(platform_info_json());
    return true;
  }
  if (cmd == "get_permissions") {
    request.resolve_raw(permissions_info_json());
    return true;
  }
  if (cmd == "request_accessibility") {
    request.resolve_raw("null");
    return true;
  }
  if (cmd == "open_microphone_settings") {
    platform::open_microphone_settings();
    request.resolve_raw("null");
    return true;
  }
  if (cmd == "update_state") {
    request.resolve_raw(update_state(app));
    return true;
  }
  if (cmd == "check_update") {
    check_update(request);
    return true;
  }
  if (cmd == "install_update") {
    install_update(request);
    return true;
  }

  // Checking the name before try_state lets an unknown command return false even when no state is
  // registered.
  static constexpr std::string_view STATEFUL[] = {"get_settings", "save_settings", "get_status",  "get_history",
                                                  "clear_history", "get_stats",   "set_paused",  "test_paste",
                                                  "retry_setup"};
  if (std::find(std::begin(STATEFUL), std::end(STATEFUL), cmd) == std::end(STATEFUL)) return false;

  auto state = app.try_state<AppState>();
  // AppState can be missing, for example before setup has registered it; the request is then
  // rejected, but it still counts as handled.
  if (!state) {
    request.reject(shell::state_not_registered(cmd).message());
    return true;
  }

  if (cmd == "get_settings") {
    request.resolve_raw(settings_json(state->settings_copy()));
  } else if (cmd == "save_settings") {
    auto arg = request.arg("settings");
    // The comma expression rejects the request and then returns true, since the request is
    // answered.
    if (!arg) return request.reject(arg.error().message()), true;
    auto settings = settings_from_value(**arg);
    if (!settings) {
      // The rejection names the command and the "settings" argument, together with the parser's
      // message.
      return request.reject(shell::invalid_argument(cmd, "settings", settings.error().message()).message()), true;
    }
    if (auto failed = save_settings(state, *settings)) return request.reject(*failed), true;
    request.resolve_raw("null");
  } else if (cmd == "get_status") {
    Status status = current_status(*state);
    std::optional<std::string> hotkey_error;
    {
      std::lock_guard lock(state->hotkey_error_lock);
      hotkey_error = state->hotkey_error;
    }
    // Produces, for example, {"status":...,"hotkey_error":null,"gpu_fallback":false}; a hotkey
    // error goes through json::quote, so its text is escaped.
    request.resolve_raw(fmt::format("{{\"status\":{},\"hotkey_error\":{},\"gpu_fallback\":{}}}",
                                    serialize_status(status),
                                    hotkey_error ? json::quote(*hotkey_error) : std::string("null"),
                                    state->gpu_fallback.load() ? "true" : "false"));
  } else if (cmd == "get_history") {
    // The entries are copied under the lock and serialised after release, which keeps history_lock
    // held only for the copy.
    std::vector<HistoryEntry> entries;
    {
      std::lock_guard lock(state->history_lock);
      entries = state->history.entries;
    }
    request.resolve_raw(json::compact(history_to_value(entries)));
  } else if (cmd == "clear_history") {
    Result<void> cleared;
    {
      std::lock_guard lock(state->history_lock);
      cleared = clear_history(state->history);
    }
    // The page shows the error; answering success would show an empty history that comes back
    // at the next start.
    if (!cleared) return request.reject(cleared.error().message()), true;
    request.resolve_raw("null");
  } else if (cmd == "get_stats") {
    Stats stats;
    {
      std::lock_guard lock(state->stats_lock);
      stats = state->stats;
    }
    request.resolve_raw(json::compact(stats_to_value(stats)));
  } else if (cmd == "set_paused") {
    auto arg = request.arg("paused");
    if (!arg) return request.reject(arg.error().message()), true;
    // A non-boolean value is rejected with a message that names the type actually received.
    if (!(*arg)->is_boolean()) {
      return request.reject(shell::invalid_argument(cmd, "paused",
                                                    fmt::format("invalid type: {}, expected a boolean",
                                                                json::type_name(**arg)))
                                .message()),
             true;
    }
    apply_pause_wish(*state, (*arg)->get<bool>());
    request.resolve_raw("null");
  } else if (cmd == "test_paste") {
    // restore_clipboard is read when the request arrives, not when the paste runs.
    test_paste_later(state->settings_copy().restore_clipboard);
    request.resolve_raw("null");
  } else if (cmd == "retry_setup") {
    // If a setup run is already going, this only marks one more run, the same as a saved engine
    // change does.
    start_setup(state);
    request.resolve_raw("null");
  }
  return true;
}

}  // namespace murla::app
