#pragma once
// The tray icon: a picture and tooltip for the status, and a menu with the status, pause and
// resume, the update entry, the settings window and quit.

#include <optional>
#include <string>

#include "murla/shell/shell.hpp"
#include "state/app_state.hpp"

namespace murla::app {

Result<TrayHandles> build_tray(const shell::AppHandle& app);

std::string status_label(const Status& status);
std::string_view download_label_subject(std::string_view file);
// progress × 100 in 32-bit float arithmetic, truncated and saturated to an unsigned 32-bit value.
std::uint32_t download_percent(float progress);

void apply_tray_status(const TrayHandles& handles, const Status& status, bool update_installing);
void refresh_tray(const shell::AppHandle& app);
void show_tray_progress(const shell::AppHandle& app, const std::string& text);
void set_update_item_text(const shell::AppHandle& app, const std::optional<std::string>& version);

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);

// The pause rule shared with the set_paused command: pause only from idle, resume only from
// paused; any other status is left alone.
void apply_pause_wish(AppState& state, bool paused);

}  // namespace murla::app
