/*
 * Builds the tray icon and its menu, and keeps them in step with the status. apply_tray_status
 * sets the picture, the tooltip, the status text and the pause item from a Status. refresh_tray
 * and the other helpers reach the tray through the AppState registered with the application. Menu
 * clicks arrive at on_tray_menu_event, which quits, toggles the pause, starts an update task or
 * opens the main window. While an update installs, the menu items keep the update's own text.
 */
#include "tray/tray.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tray/tray_icons.hpp"
#include "updater/updates.hpp"

namespace murla::app {

namespace {

// Idle, paused and error share the idle picture, recording has its own, and every other kind uses
// the busy picture.
std::span<const std::uint8_t> picture_for(Status::Kind kind) {
  switch (kind) {
    case Status::Kind::Idle:
    case Status::Kind::Paused:
    case Status::Kind::Error: return TRAY_ICON_IDLE;
    case Status::Kind::Recording: return TRAY_ICON_RECORDING;
    default: return TRAY_ICON_BUSY;
  }
}

// Yields nothing until setup has registered the AppState, so a menu click that comes earlier does
// nothing.
std::optional<std::shared_ptr<AppState>> registered_state(const shell::AppHandle& app) {
  auto st = app.try_state<AppState>();
  if (!st) return std::nullopt;
  return st;
}

}  // namespace

Result<TrayHandles> build_tray(const shell::AppHandle& app) {
  // The status and pause items start disabled; only apply_tray_status enables the pause item, and
  // only for idle or paused.
  auto status = app.create_menu_item("status", "Laster talemodell", false);
  if (!status) return std::unexpected(status.error());
  auto pause = app.create_menu_item("pause", "Pause lytting", false);
  if (!pause) return std::unexpected(pause.error());
  auto update = app.create_menu_item("update", "Se etter oppdatering", true);
  if (!update) return std::unexpected(update.error());
  auto settings = app.create_menu_item("settings", "Innstillinger\u2026", true);
  if (!settings) return std::unexpected(settings.error());
  auto quit = app.create_menu_item("quit", "Avslutt Murla", true);
  if (!quit) return std::unexpected(quit.error());

  auto image = shell::Image::from_png(TRAY_ICON_IDLE);
  if (!image) return std::unexpected(image.error());

  shell::TrayDefinition def;
  def.id = "main";
  def.image = std::move(*image);
  def.tooltip = "Murla";
  def.menu = {*status, *pause, shell::Separator{}, *update, *settings, shell::Separator{}, *quit};
  def.menu_on_left_click = true;
  def.on_menu = on_tray_menu_event;
  auto icon = app.create_tray(std::move(def));
  if (!icon) return std::unexpected(icon.error());
  // Only the items whose text or enabled state changes later are kept; settings and quit are
  // handled through their ids in on_tray_menu_event.
  return TrayHandles{*icon, *status, *pause, *update};
}

std::string_view download_label_subject(std::string_view file) {
  // The .gguf check comes first, so a .gguf name that contains "llama" still gets the
  // language-model subject; any other name gets the speech-model subject.
  if (file.size() >= 5 && file.ends_with(".gguf")) return "språkmodell";
  if (file.find("llama") != std::string_view::npos) return "llama.cpp";
  return "talemodell";
}

// Example: 0.425 gives 42.5, which truncates to 42; NaN or a non-positive value gives 0, and
// products of 2^32 or more saturate.
std::uint32_t download_percent(float progress) {
  float product = progress * 100.0f;
  if (std::isnan(product) || product <= 0.0f) return 0;
  if (product >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(product);
}

std::string status_label(const Status& status) {
  switch (status.kind) {
    case Status::Kind::Loading: return "Laster talemodell";
    case Status::Kind::Downloading:
      return fmt::format("Laster ned {}, {} %", download_label_subject(status.file), download_percent(status.progress));
    case Status::Kind::Idle: return "Klar";
    case Status::Kind::Paused: return "Pause";
    case Status::Kind::Recording: return "Lytter";
    case Status::Kind::Transcribing: return "Transkriberer";
    case Status::Kind::Formatting: return "Formaterer";
    case Status::Kind::Pasting: return "Limer inn";
    // An error status shows its own message as the label.
    case Status::Kind::Error: return status.message;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

void apply_tray_status(const TrayHandles& handles, const Status& status, bool update_installing) {
  if (auto image = shell::Image::from_png(picture_for(status.kind))) (void)handles.icon.set_image(*image);
  std::string label = status_label(status);
  (void)handles.icon.set_tooltip(fmt::format("Murla: {}", label));
  // While an update installs, only the picture and tooltip follow the status; the status and pause
  // items keep the update's progress text.
  if (update_installing) return;
  (void)handles.status_item.set_text(label);
  (void)handles.pause_item.set_text(status.kind == Status::Kind::Paused ? "Fortsett" : "Pause lytting");
  (void)handles.pause_item.set_enabled(status.kind == Status::Kind::Idle || status.kind == Status::Kind::Paused);
}

void refresh_tray(const shell::AppHandle& app) {
  auto st = registered_state(app);
  if (!st) return;
  auto tray = (*st)->tray_copy();
  if (!tray) return;
  Status status = current_status(**st);
  apply_tray_status(*tray, status, (*st)->update_installing.load());
}

// Disables pause until a later apply_tray_status enables it again.
void show_tray_progress(const shell::AppHandle& app, const std::string& text) {
  auto st = registered_state(app);
  if (!st) return;
  auto tray = (*st)->tray_copy();
  if (!tray) return;
  (void)tray->status_item.set_text(text);
  (void)tray->pause_item.set_enabled(false);
}

void set_update_item_text(const shell::AppHandle& app, const std::optional<std::string>& version) {
  auto st = registered_state(app);
  if (!st) return;
  auto tray = (*st)->tray_copy();
  if (!tray) return;
  (void)tray->update_item.set_text(version ? fmt::format("Oppdater til {}", *version) : "Se etter oppdatering");
}

void apply_pause_wish(AppState& state, bool paused) { (void)set_paused_if_possible(state, paused); }

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "pause") {
    auto st = registered_state(app);
    if (!st) return;
    toggle_paused(**st);
  } else if (item_id == "update") {
    // The update handling runs as a task, so the menu callback returns at once.
    app.spawn_task([app] { tray_update_clicked(app); });
  } else if (item_id == "settings") {
    show_main_window(app);
  }
}

}  // namespace murla::app
