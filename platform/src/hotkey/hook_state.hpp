#pragma once
// The process-wide state of the keyboard hook and the rules every platform's listener applies to
// the key events it sees.

#include <mutex>

#include "murla/platform/hotkey.hpp"

namespace murla::platform {

// The physical keys a hotkey can stand for; Other is any key that is neither.
enum class WatchedKey { Other, RightControl, RightAlt };

// right_control and right_alt watch their key; every other hotkey watches nothing (Other).
WatchedKey watched_key(Hotkey hotkey);

class HookState {
public:
  HookState(Sender<HotkeyEvent> events, Hotkey hotkey);

  // One key event of the desktop. Returns true when it is swallowed; then an edge of the watched
  // key has been sent, or the event repeated the key's current state.
  bool on_key(WatchedKey key, bool down, bool injected);

  WatchedKey watched() const;
  void set_hotkey(Hotkey hotkey);

private:
  // Never held together: the hotkey's lock is let go before the events' lock is taken.
  mutable std::mutex hotkey_mutex_;
  Hotkey hotkey_;
  std::mutex events_mutex_;
  Sender<HotkeyEvent> events_;
  bool is_down_ = false;
};

// The state made by the first start_hook; null before it.
HookState* hook_state();

}  // namespace murla::platform
