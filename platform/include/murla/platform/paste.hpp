#pragma once
// Puts a finished dictation into the focused program: the text goes onto the clipboard and a
// synthetic Ctrl+V is typed; optionally the clipboard's previous text is put back afterwards.

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace murla::platform {

// The pause between typing Ctrl+V and putting the old clipboard text back.
inline constexpr int PASTE_RESTORE_DELAY_MS = 600;

// A clipboard operation failed; `description` is the clipboard layer's own text.
class PasteError {
public:
  explicit PasteError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const noexcept { return description_; }
  // "Fikk ikke tilgang til utklippstavlen: <description>"
  std::string message() const;

private:
  std::string description_;
};

// Blocks until done, including the pause before a restore. Called from worker threads only.
std::expected<void, PasteError> paste_text(std::string_view text, bool restore);

// The clipboard alone: no keystrokes, nothing saved or restored.
std::expected<void, PasteError> copy_text(std::string_view text);

}  // namespace murla::platform

template <>
struct fmt::formatter<murla::platform::PasteError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const murla::platform::PasteError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
