#include "murla/core/fs.hpp"
#include "murla/core/settings.hpp"
#include "murla/core/unreadable_file.hpp"

namespace murla {

namespace {
constexpr std::string_view LOG_TARGET = "murla_core::settings";
}  // namespace

Settings read_settings_file(const std::filesystem::path& path, bool* kept) {
  // A file that cannot be read gives the defaults; it is set aside so that the next save does
  // not replace what it held.
  auto unreadable = [&](std::string_view reason, std::error_code read_error = {}) {
    if (set_aside_after_failed_read(path, reason, LOG_TARGET, read_error) && kept) *kept = true;
  };
  auto bytes = read_file(path);
  if (!bytes) {
    unreadable(os_error_text(bytes.error()), bytes.error());
    return {};
  }
  auto doc = json::parse_keeping_repeats(*bytes);
  if (!doc) {
    unreadable(doc.error());
    return {};
  }
  auto s = settings_from_value(*doc);
  if (!s) {
    unreadable(s.error().message());
    return {};
  }
  // Only these two keys are watched; a file written elsewhere must not leave dictation without
  // a key. A saved value is kept as it is until the next start reads it here.
  if (s->hotkey != Hotkey::right_control && s->hotkey != Hotkey::right_alt) s->hotkey = Hotkey::right_control;
  return *s;
}

Result<void> write_settings_file(const std::filesystem::path& path, const Settings& s) {
  if (auto r = create_parent_dirs(path); !r) return std::unexpected(io_error(r.error()));
  auto text = json::pretty_checked(settings_to_value(s));
  if (!text) return std::unexpected(Error(text.error()));
  if (auto r = write_file_atomically(path, *text); !r) return std::unexpected(io_error(r.error()));
  return {};
}

}  // namespace murla
