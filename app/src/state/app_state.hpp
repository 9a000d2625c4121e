#pragma once
// The one shared application state. Each field has its own lock, held only to copy or replace
// it (and while the history and statistics files are written); no thread holds two at once,
// except save_settings, which holds hook_active while it changes the hook's key.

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

  std::mutex hotkey_error_lock;
  std::optional<std::string> hotkey_error;

  audio::AudioHandle audio;

  std::shared_mutex transcriber_lock;
  std::shared_ptr<speech::Transcriber> transcriber;

  std::shared_mutex llm_lock;
  std::shared_ptr<text::TextFormatter> llm;

  std::mutex llama_server_lock;
  std::optional<engine::LlamaServer> llama_server;

  std::mutex hook_active_lock;
  bool hook_active = false;

  std::atomic<bool> setup_running{false};
  std::shared_ptr<const ModelSources> model_sources = std::make_shared<ModelSources>();
  std::atomic<bool> update_installing{false};

  // Copies taken under their locks.
  Settings settings_copy();
  std::optional<TrayHandles> tray_copy();
  bool has_transcriber();
};

// Takes the running language-model server out of its slot, kills it and waits for it.
void stop_llama_server(AppState& state);

// Shows "main", restores it when minimized and focuses it; each failure is ignored.
void show_main_window(const shell::AppHandle& app);

}  // namespace murla::app
