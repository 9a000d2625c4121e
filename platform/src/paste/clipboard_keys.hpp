#pragma once
// The seam under paste_text and copy_text: the platform's clipboard text and its synthetic
// Ctrl+V. The paste sequence itself is shared by every platform.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "murla/platform/paste.hpp"

namespace murla::platform {

// Key events in one Ctrl+V: Ctrl down, V down, V up, Ctrl up.
inline constexpr int PASTE_KEY_EVENTS = 4;

class ClipboardKeys {
public:
  virtual ~ClipboardKeys() = default;
  // The clipboard's Unicode text, when it holds one and it can be read.
  virtual std::optional<std::string> read_text() = 0;
  // Makes `text` the clipboard's only content; the error is a description of the failure.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // Types Ctrl+V at once; returns how many of the PASTE_KEY_EVENTS key events were delivered.
  virtual int send_paste_keys() = 0;
  // The name of the key-injection call and the log target, for the warn line on short delivery.
  virtual std::string_view key_api() const = 0;
  virtual std::string_view log_target() const = 0;
};

// The platform's clipboard and keyboard.
ClipboardKeys& system_clipboard_keys();

std::expected<void, PasteError> paste_with(ClipboardKeys& io, std::string_view text, bool restore,
                                           std::chrono::milliseconds restore_delay);
std::expected<void, PasteError> copy_with(ClipboardKeys& io, std::string_view text);

}  // namespace murla::platform
