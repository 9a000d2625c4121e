/*
 * Connects the instance-claim thread, which receives show requests from later starts, to the event
 * loop, which shows the windows. on_run_event records the app handle and readiness or quitting
 * under mutex_. show waits for readiness, posts a show to the loop and waits until shown_ reaches
 * its request number, all before one deadline. claim_single_copy claims the data folder and then
 * either returns the LaterStarts or ends this process.
 */
#include "lib/single_copy.hpp"

#include <algorithm>

#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/platform/data_folder.hpp"
#include "murla/platform/single_instance.hpp"
#include "state/app_state.hpp"

namespace murla::app {

bool LaterStarts::show(const std::string& startup_id) {
  // The running copy gives up before the later start stops waiting for its answer.
  static_assert(SHOW_FOR_LATER_START_LIMIT < platform::SHOW_ANSWER_WAIT);
  const auto deadline = std::chrono::steady_clock::now() + SHOW_FOR_LATER_START_LIMIT;
  std::unique_lock lock(mutex_);
  // Before the setup step has run the request waits for it.
  changed_.wait_until(lock, deadline, [&] { return ready_ || quitting_; });
  if (!ready_ || quitting_) return false;
  const std::uint64_t mine = shown_ + 1;
  // The posted task holds a shared_ptr to this object, so the object outlives the wait even if
  // show returns first; this requires the object to be owned by a shared_ptr.
  auto posted = app_.post_to_loop([self = shared_from_this(), app = app_, startup_id, mine] {
    show_main_window(app, startup_id);
    std::lock_guard lock(self->mutex_);
    // max keeps the count from moving backwards when tasks finish in any order.
    self->shown_ = std::max(self->shown_, mine);
    self->changed_.notify_all();
  });
  if (!posted) return false;
  changed_.wait_until(lock, deadline, [&] { return shown_ >= mine || quitting_; });
  // Returns false on timeout, even if the window is shown later.
  return shown_ >= mine;
}

void LaterStarts::on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  std::lock_guard lock(mutex_);
  if (event == shell::RunEvent::Ready) {
    app_ = app;
    ready_ = true;
  } else {
    // The exit request, and the exit itself: no window is shown any more.
    quitting_ = true;
  }
  changed_.notify_all();
}

std::shared_ptr<LaterStarts> claim_single_copy(const std::string& startup_id) {
  auto later = std::make_shared<LaterStarts>();
  auto folder = platform::data_folder();
  // Without a data folder no claim is made, and this process continues as the first copy.
  if (!folder) return later;  // the setup step stops with its own message
  auto log = log::get("murla_lib::state");
  auto claim = platform::claim_instance(*folder, startup_id,
                                        [later](const std::string& id) { return later->show(id); });
  using Kind = platform::InstanceClaim::Kind;
  switch (claim.kind) {
    case Kind::First:
      if (!claim.detail.empty()) log->warn("later starts cannot reach this one: {}", claim.detail);
      return later;
    case Kind::Shown:
      log->info("Murla is running already; its window was brought forward");
      end_process(0);
    case Kind::NoAnswer:
      fatal("Murla is running already, but it did not answer");
    // The check failed, so this process continues as if it were the first copy.
    case Kind::Unchecked:
      log->warn("could not check for another running copy: {}", claim.detail);
      return later;
  }
  return later;
}

}  // namespace murla::app
