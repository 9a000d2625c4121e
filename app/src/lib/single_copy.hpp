#pragma once
// One running copy of the program per user and data folder: the first start claims the data
// folder, a later one asks it to show its main window and ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "murla/shell/shell.hpp"

namespace murla::app {

// How long the running copy tries to show its window for a later start: the event loop may not
// be ready yet, or not get to it. Well within the time the later start waits for the answer.
inline constexpr std::chrono::seconds SHOW_FOR_LATER_START_LIMIT{8};

// The running copy's side: show requests from later starts.
class LaterStarts : public std::enable_shared_from_this<LaterStarts> {
public:
  // On the claim's own thread, for each later start with its launcher's startup id: shows the
  // main window on the event loop and waits for it. True once it was shown; false once quitting
  // has begun, or when the loop did not get to it within SHOW_FOR_LATER_START_LIMIT.
  bool show(const std::string& startup_id);
  // Every run event of the event loop: requests are carried out from the ready event on, and
  // refused from the exit request on.
  void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  shell::AppHandle app_;
  bool ready_ = false;
  bool quitting_ = false;
  std::uint64_t shown_ = 0;  // requests carried out so far
};

// Claims the data folder for this process and returns what answers later starts. When another
// copy holds the folder, it is asked to show its main window and this process ends; when it
// shows none and does not end either, this process stops with a message that says so.
std::shared_ptr<LaterStarts> claim_single_copy(const std::string& startup_id);

}  // namespace murla::app
