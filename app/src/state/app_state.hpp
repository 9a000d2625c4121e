#pragma once
// The one shared application state. Each field has its own lock, held only to copy or replace
// it (and while the history and statistics files are written); no thread holds two at once,
// except around the hook's key: save_settings and the hotkey loop hold hook_active while they
// change it (the loop also reads the settings then).

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "murla/core/audio/capture.hpp"
#include "murla/core/history.hpp"
#include "murla/core/settings.hpp"
#include "murla/core/stats.hpp"
#include "murla/core/text/formatter.hpp"
#include "murla/engine/llama/llama_server.hpp"
#include "murla/engine/transcriber.hpp"
#include "engines/engine_startup.hpp"
#include "murla/shell/shell.hpp"
#include "state/status.hpp"

namespace murla::app {

// What the program keeps of the tray; copies act on the same tray objects.
struct TrayHandles {
  shell::TrayIcon icon;
  shell::MenuItem status_item;
  shell::MenuItem pause_item;
  shell::MenuItem update_item;
};

struct AppState {
  shell::AppHandle app;
  std::filesystem::path models_dir;
  std::filesystem::path settings_path;
  std::filesystem::path history_path;
  std::filesystem::path stats_path;

  std::shared_mutex settings_lock;
  Settings settings;

  std::mutex history_lock;
  HistoryStore history;

  std::mutex stats_lock;
  Stats stats;

  std::mutex tray_lock;
  std::optional<TrayHandles> tray;

  std::mutex status_lock;
  Status status = Status::loading();
  StatusStamp status_stamp = 0;  // counts the stores of `status`

  std::mutex hotkey_error_lock;
  std::optional<std::string> hotkey_error;

  audio::AudioHandle audio;

  std::shared_mutex transcriber_lock;
  std::shared_ptr<speech::Transcriber> transcriber;
  // The latest speech model was to go to the graphics card but loaded on the processor.
  std::atomic<bool> gpu_fallback = false;

  std::shared_mutex llm_lock;
  std::shared_ptr<text::TextFormatter> llm;

  std::mutex llama_server_lock;
  std::optional<engine::LlamaServer> llama_server;

  std::mutex hook_active_lock;
  bool hook_active = false;

  // Engine start-up: a run is going on, and another was asked for meanwhile.
  std::mutex setup_lock;
  bool setup_running = false;
  bool setup_pending = false;

  std::shared_ptr<const ModelSources> model_sources = std::make_shared<ModelSources>();
  std::atomic<bool> update_installing{false};

  // Copies taken under their locks.
  Settings settings_copy();
  std::optional<TrayHandles> tray_copy();
  bool has_transcriber();
};

// Takes the running language-model server out of its slot, kills it and waits for it.
void stop_llama_server(AppState& state);

// Shows "main", restores it when minimized and focuses it; each failure is ignored. A start
// that asked for the window passes its launcher's startup id.
void show_main_window(const shell::AppHandle& app, const std::string& startup_id = {});

}  // namespace murla::app
