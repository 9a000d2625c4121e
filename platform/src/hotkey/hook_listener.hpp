#pragma once
// What each platform provides under the shared keyboard hook: the listener that feeds key events
// into HookState::on_key.

#include <expected>
#include <string>

#include "murla/core/channel.hpp"

namespace murla::platform {

// Sent once by the hook thread: the listener is in place, or why it is not.
using HookReady = std::expected<void, std::string>;

// The body of the thread "murla-hotkey": installs the listener for the hotkey of hook_state(),
// reports on `ready`, then serves the listener for the rest of the process.
void run_hook_thread(Sender<HookReady> ready);

// The watched key of hook_state() has changed; returns once the listener watches the new one.
void hotkey_changed();

}  // namespace murla::platform
