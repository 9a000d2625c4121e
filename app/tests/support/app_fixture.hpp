#pragma once
// A shared state on a headless application (no display): statuses and events are collected from
// the framework's native listeners, and the data folder is a fresh temporary one.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "murla/shell/shell.hpp"
#include "state/app_state.hpp"

namespace murla::app::test {

// Every event the framework sent, in order, as "name payload".
class EventLog {
public:
  void attach(const shell::AppHandle& app, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      app.listen(name, [this, n = std::string(name)](const std::string& payload) {
        std::lock_guard lock(m_);
        events_.push_back(n + " " + payload);
        cv_.notify_all();
      });
    }
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // Only the payloads of one event, in order.
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.starts_with(name + " ")) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }
  // The statuses seen, each as its kind; a downloading run is folded into one
  // "downloading <file>", an error carries its message.
  std::vector<std::string> status_sequence() const {
    std::vector<std::string> out;
    for (const auto& json : payloads("status")) {
      auto v = nlohmann::json::parse(json);
      std::string kind = v["kind"];
      if (kind == "downloading") kind += " " + v["file"].get<std::string>();
      if (kind == "error") kind += " " + v["message"].get<std::string>();
      if (out.empty() || out.back() != kind || !kind.starts_with("downloading")) out.push_back(kind);
    }
    return out;
  }
  // Waits until `pred` holds for the events so far; false when `limit` passed first.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool wait_for_event(const std::string& entry, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_for([&](const auto& ev) { return std::find(ev.begin(), ev.end(), entry) != ev.end(); }, limit);
  }

private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline std::shared_ptr<AppState> headless_state(const std::filesystem::path& data_dir) {
  auto state = std::make_shared<AppState>();
  state->app = shell::headless_app(build_context());
  state->models_dir = data_dir / "models";
  state->settings_path = data_dir / "settings.json";
  state->history_path = data_dir / "history.json";
  state->stats_path = data_dir / "stats.json";
  state->history.path = state->history_path;
  state->app.manage<AppState>(state);
  return state;
}

}  // namespace murla::app::test
