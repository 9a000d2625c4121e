#pragma once
// The update slot, the update commands and the tray's update entry.

#include <mutex>
#include <optional>
#include <string>

#include "murla/shell/shell.hpp"

namespace murla::app {

// A release found by a check.
struct PendingUpdate {
  std::string version;
};

// The application-wide slot of the pending update.
struct Updates {
  std::mutex lock;
  std::optional<PendingUpdate> pending;
};

struct UpdateInfo {
  std::string current;
  std::optional<std::string> available;
};

std::string serialize_update_info(const UpdateInfo& info);
UpdateInfo update_info(const shell::AppHandle& app);

// Command bodies.
std::string update_state(const shell::AppHandle& app);
void check_update(const shell::Invoke& request);
void install_update(const shell::Invoke& request);

void tray_update_clicked(const shell::AppHandle& app);

}  // namespace murla::app
