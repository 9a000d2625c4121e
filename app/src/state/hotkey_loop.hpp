#pragma once
// The main loop of dictation: installs the keyboard hook, then turns presses and releases into
// captures and dictations; the level emitter feeds the overlay's meter while recording.

#include <functional>
#include <memory>

#include "murla/platform/hotkey.hpp"

namespace murla::app {

struct AppState;

inline constexpr int HOOK_RETRY_DELAY_SECS = 2;
inline constexpr double MIN_RECORDING_SECONDS = 0.4;
inline constexpr int LEVEL_INTERVAL_MS = 66;

// Starts the keyboard hook; the platform's start_hook, or a wrapper of it in tests.
using HookStarter = std::function<std::expected<void, platform::HotkeyError>(Sender<platform::HotkeyEvent>, Hotkey)>;

// Body of "murla-hotkey-events"; returns only when the hook cannot be installed.
void hotkey_loop(std::shared_ptr<AppState> state, const HookStarter& start_hook = platform::start_hook);

// Body of the level thread of one recording.
void emit_levels(std::shared_ptr<AppState> state);

// Starts "murla-hotkey-events".
void spawn_hotkey_thread(const std::shared_ptr<AppState>& state);

}  // namespace murla::app
