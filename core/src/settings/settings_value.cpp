/*
 * Converts settings between enum values and their stored names, and between a Settings record and
 * a JSON object. Each name table is indexed by the enum's underlying value, so to_name and
 * from_name are inverses only while a table's order matches its enum. settings_from_value lets
 * json::read_record pass each key by its index in field_names to a switch that fills one field.
 * settings_to_value writes every field back under those same names.
 */
#include <fmt/format.h>

#include "murla/core/settings.hpp"


namespace murla {

namespace {

// Index i is the name of the Hotkey whose underlying value is i, so this order must follow the
// enum's.
constexpr std::string_view hotkey_names[] = {"fn_space", "fn", "right_option", "right_command", "right_control",
                                             "right_alt"};
constexpr std::string_view language_names[] = {"no", "nn", "en"};
constexpr std::string_view model_names[] = {"large", "medium", "small"};
constexpr std::string_view formatter_names[] = {"rules", "local"};

// The switch in settings_from_value depends on this order: index 0 is hotkey and index 9 is
// onboarded.
constexpr std::string_view field_names[] = {"hotkey",  "language",    "model",         "formatter",
                                            "vocabulary", "use_gpu",  "play_sounds", "paste_enabled",
                                            "restore_clipboard", "onboarded"};

// Linear search that returns the enum at the index holding `name`, or none for an unknown name;
// for example, "fn" gives Hotkey value 1.
template <class E, std::size_t N>
std::optional<E> find_name(std::string_view name, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <class E, std::size_t N>
std::expected<void, std::string> read_enum_into(E& out, const json::Value& v, const std::string_view (&names)[N],
                                                std::string_view type) {
  auto i = json::read_enum(v, names, type);
  if (!i) return std::unexpected(i.error());
  out = static_cast<E>(*i);
  return {};
}

// Moves a successful read into the field, or passes the error text on and leaves the field
// unchanged.
template <class T>
std::expected<void, std::string> assign(T& out, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

// No range check is done, so `v` must be one of the values the table lists.
std::string_view to_name(Hotkey v) { return hotkey_names[static_cast<std::size_t>(v)]; }
std::string_view to_name(Language v) { return language_names[static_cast<std::size_t>(v)]; }
std::string_view to_name(SpeechModel v) { return model_names[static_cast<std::size_t>(v)]; }
std::string_view to_name(FormatterKind v) { return formatter_names[static_cast<std::size_t>(v)]; }

template <>
std::optional<Hotkey> from_name<Hotkey>(std::string_view name) {
  return find_name<Hotkey>(name, hotkey_names);
}
template <>
std::optional<Language> from_name<Language>(std::string_view name) {
  return find_name<Language>(name, language_names);
}
template <>
std::optional<SpeechModel> from_name<SpeechModel>(std::string_view name) {
  return find_name<SpeechModel>(name, model_names);
}
template <>
std::optional<FormatterKind> from_name<FormatterKind>(std::string_view name) {
  return find_name<FormatterKind>(name, formatter_names);
}

// Shared by the file reader and the command argument reader. A parsed command argument holds
// each key once; a file may repeat keys, and a repeated known key is refused.
Result<Settings> settings_from_value(const json::Value& v) {
  static constexpr json::RecordShape shape{"struct Settings", field_names, 0, true};
  Settings s;
  // Only fields that read_record hands to this callback are set; every other field keeps Settings'
  // default.
  auto present = json::read_record(v, shape, [&](std::size_t field, const json::Value& x) {
    switch (field) {
      case 0: return read_enum_into(s.hotkey, x, hotkey_names, "Hotkey");
      case 1: return read_enum_into(s.language, x, language_names, "Language");
      case 2: return read_enum_into(s.model, x, model_names, "SpeechModel");
      case 3: return read_enum_into(s.formatter, x, formatter_names, "FormatterKind");
      case 4: return assign(s.vocabulary, json::read_string(x));
      case 5: return assign(s.use_gpu, json::read_bool(x));
      case 6: return assign(s.play_sounds, json::read_bool(x));
      case 7: return assign(s.paste_enabled, json::read_bool(x));
      case 8: return assign(s.restore_clipboard, json::read_bool(x));
      // Only index 9 is left, which is onboarded.
      default: return assign(s.onboarded, json::read_bool(x));
    }
  });
  if (!present) return std::unexpected(Error(present.error()));
  return s;
}

// Always writes all ten fields under the names in field_names, so a saved value reads back through
// settings_from_value.
json::Value settings_to_value(const Settings& s) {
  json::Value v = json::Value::object();
  v["hotkey"] = to_name(s.hotkey);
  v["language"] = to_name(s.language);
  v["model"] = to_name(s.model);
  v["formatter"] = to_name(s.formatter);
  v["vocabulary"] = s.vocabulary;
  v["use_gpu"] = s.use_gpu;
  v["play_sounds"] = s.play_sounds;
  v["paste_enabled"] = s.paste_enabled;
  v["restore_clipboard"] = s.restore_clipboard;
  v["onboarded"] = s.onboarded;
  return v;
}

}  // namespace murla
