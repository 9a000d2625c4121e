#include "murla/core/fs.hpp"
#include "murla/core/settings.hpp"

namespace murla {

Settings read_settings_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return {};
  auto doc = json::parse_keeping_repeats(*bytes);
  if (!doc) return {};
  auto s = settings_from_value(*doc);
  if (!s) return {};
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
