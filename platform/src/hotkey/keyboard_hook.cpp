/*
 * Creates the single process-wide HookState, starts the detached thread "murla-hotkey" and blocks
 * until that thread reports whether its listener is in place. The state is published before the
 * thread starts, so the listener finds it through hook_state(). set_hotkey changes the state
 * before calling hotkey_changed, so a listener that regrabs reads the new key.
 */
#include <atomic>
#include <system_error>
#include <thread>

#include "hotkey/hook_listener.hpp"
#include "hotkey/hook_state.hpp"
#include "murla/core/error.hpp"
#include "murla/core/log.hpp"
#include "thread_name.hpp"

namespace murla::platform {
namespace {

// Makes the check and the creation in start_hook one step, so at most one state is ever made.
std::mutex creation_mutex;
std::atomic<HookState*> the_state = nullptr;

}  // namespace

std::string HotkeyError::message() const {
  switch (kind_) {
    case Kind::PermissionDenied:
      return "Murla mangler tilgang til Tilgjengelighet, så tastaturet kan ikke leses.";
    case Kind::InstallFailed:
      return fmt::format("Klarte ikke å installere tastaturlytteren: {}", text_);
    case Kind::AlreadyRunning:
      return "Tastaturlytteren kjører allerede.";
  }
  return {};
}

WatchedKey watched_key(Hotkey hotkey) {
  switch (hotkey) {
    case Hotkey::right_control:
      return WatchedKey::RightControl;
    case Hotkey::right_alt:
      return WatchedKey::RightAlt;
    default:
      return WatchedKey::Other;
  }
}

HookState::HookState(Sender<HotkeyEvent> events, Hotkey hotkey) : hotkey_(hotkey), events_(std::move(events)) {}

WatchedKey HookState::watched() const {
  std::lock_guard lock(hotkey_mutex_);
  return watched_key(hotkey_);
}

void HookState::set_hotkey(Hotkey hotkey) {
  std::lock_guard lock(hotkey_mutex_);
  hotkey_ = hotkey;
}

bool HookState::on_key(WatchedKey key, bool down, bool injected) {
  const WatchedKey wanted = watched();
  // Example, watching RightControl: down, down, up sends Pressed, then nothing (the repeat is
  // swallowed), then Released. Injected events and other keys are passed on. watched() lets go of
  // the hotkey's lock before events_mutex_ is taken.
  if (wanted == WatchedKey::Other || injected || key != wanted) return false;
  std::lock_guard lock(events_mutex_);
  if (down != is_down_) {
    is_down_ = down;
    if (!events_.send(down ? HotkeyEvent::Pressed : HotkeyEvent::Released)) {
      murla::log::get("murla_platform::hotkey")->warn("hotkey receiver is gone; events are dropped");
    }
  }
  return true;
}

HookState* hook_state() { return the_state.load(); }

std::expected<void, HotkeyError> start_hook(Sender<HotkeyEvent> events, Hotkey hotkey) {
  {
    std::lock_guard lock(creation_mutex);
    // A state left by a failed start also makes every later start fail this way.
    if (the_state.load()) return std::unexpected(HotkeyError::already_running());
    // Never removed: the listener uses it for the rest of the process, also after a failed start.
    the_state = new HookState(std::move(events), hotkey);
  }
  auto [ready_tx, ready_rx] = channel<HookReady>();
  try {
    std::thread([ready = std::move(ready_tx)]() mutable {
      name_this_thread("murla-hotkey");
      run_hook_thread(std::move(ready));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(HotkeyError::install_failed(os_error_text(e.code())));
  }
  auto ready = ready_rx.recv();
  // An empty receive is taken as the thread ending without a report.
  if (!ready) return std::unexpected(HotkeyError::install_failed("hook thread died"));
  if (!*ready) return std::unexpected(HotkeyError::install_failed(ready->error()));
  return {};
}

void set_hotkey(Hotkey hotkey) {
  HookState* state = hook_state();
  // Before start_hook the new hotkey is not stored anywhere.
  if (!state) return;
  state->set_hotkey(hotkey);
  hotkey_changed();
}

}  // namespace murla::platform
