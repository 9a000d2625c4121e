/*
 * Runs the paste and copy sequences shared by every platform over a ClipboardKeys. paste_with may
 * save the clipboard's text, sets the new text, types Ctrl+V and, after a delay, puts the saved
 * text back. copy_with only sets the text. paste_text and copy_text apply these to the platform's
 * own clipboard.
 */
#include "murla/platform/paste.hpp"

#include <cstring>
#include <thread>

#include "murla/core/log.hpp"
#include "murla/core/text/unicode.hpp"
#include "paste/clipboard_keys.hpp"

namespace murla::platform {
namespace {

// The text worth putting back: what stands before the first NUL, if it is valid UTF-8.
std::optional<std::string> saved_text(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  // c_str stops at the first NUL, so "ab\0cd" becomes "ab".
  raw->resize(std::strlen(raw->c_str()));
  if (!text::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

}  // namespace

std::string PasteError::message() const {
  return fmt::format("Fikk ikke tilgang til utklippstavlen: {}", description_);
}

std::expected<void, PasteError> paste_with(ClipboardKeys& io, std::string_view text, bool restore,
                                           std::chrono::milliseconds restore_delay) {
  std::optional<std::string> saved;
  // An empty, unreadable or non-UTF-8 clipboard leaves saved empty, so nothing is restored later.
  if (restore) saved = saved_text(io.read_text());

  if (auto set = io.set_text(text); !set) return std::unexpected(PasteError(set.error()));

  const int delivered = io.send_paste_keys();
  // A short delivery is only logged: the paste still succeeds and the restore still runs.
  if (delivered < PASTE_KEY_EVENTS) {
    murla::log::get(io.log_target())
        ->warn("{} delivered {} of {} events", io.key_api(), delivered, PASTE_KEY_EVENTS);
  }

  if (saved) {
    // The saved text returns only after restore_delay, so the Ctrl+V just typed is not answered
    // with it.
    std::this_thread::sleep_for(restore_delay);
    if (auto back = io.set_text(*saved); !back) return std::unexpected(PasteError(back.error()));
  }
  return {};
}

std::expected<void, PasteError> copy_with(ClipboardKeys& io, std::string_view text) {
  if (auto set = io.set_text(text); !set) return std::unexpected(PasteError(set.error()));
  return {};
}

std::expected<void, PasteError> paste_text(std::string_view text, bool restore) {
  return paste_with(system_clipboard_keys(), text, restore,
                    std::chrono::milliseconds(PASTE_RESTORE_DELAY_MS));
}

std::expected<void, PasteError> copy_text(std::string_view text) {
  return copy_with(system_clipboard_keys(), text);
}

}  // namespace murla::platform
