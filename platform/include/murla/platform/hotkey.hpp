#pragma once
// The keyboard hook: watches the hotkey on the whole desktop, whichever program has the focus,
// turns it into press and release events, and swallows it. Keystrokes injected by a program are
// never taken. The hook's state is one per process and set once.

#include <expected>
#include <string>

#include <fmt/format.h>

#include "murla/core/channel.hpp"
#include "murla/core/settings.hpp"

namespace murla::platform {

// An edge of the watched key.
enum class HotkeyEvent { Pressed, Released };

// Why the hook could not be started; its display text is what the user interface shows.
class HotkeyError {
public:
  enum class Kind {
    PermissionDenied,  // reading the keyboard needs a permission the user has not given
    InstallFailed,     // with a text
    AlreadyRunning,    // the hook state of this process exists already
  };

  static HotkeyError permission_denied() { return HotkeyError(Kind::PermissionDenied, {}); }
  static HotkeyError install_failed(std::string text) { return HotkeyError(Kind::InstallFailed, std::move(text)); }
  static HotkeyError already_running() { return HotkeyError(Kind::AlreadyRunning, {}); }

  Kind kind() const noexcept { return kind_; }
  // The failure's own text (InstallFailed only).
  const std::string& text() const noexcept { return text_; }
  std::string message() const;

  friend bool operator==(const HotkeyError&, const HotkeyError&) = default;

private:
  HotkeyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Creates the hook state and installs the listener on the thread "murla-hotkey"; returns once it
// is in place or has failed. Edges go to `events`. A second call in the same process, also after
// a failed one, returns AlreadyRunning.
std::expected<void, HotkeyError> start_hook(Sender<HotkeyEvent> events, Hotkey hotkey);

// Changes the key the running hook watches; nothing before the first start_hook. Whether the key
// is down is kept, so a key changed while held is released by the new key's up.
void set_hotkey(Hotkey hotkey);

}  // namespace murla::platform

template <>
struct fmt::formatter<murla::platform::HotkeyError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const murla::platform::HotkeyError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
