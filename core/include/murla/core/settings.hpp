#pragma once
// The user's settings and their file, "settings.json".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murla/core/error.hpp"
#include "murla/core/json.hpp"
#include "murla/core/language.hpp"

// The Windows headers define `small` as a macro; keep it away from the enumerator below.
#pragma push_macro("small")
#undef small

namespace murla {

// The key held to dictate. Windows offers and watches only right_control and right_alt.
enum class Hotkey { fn_space, fn, right_option, right_command, right_control, right_alt };
enum class SpeechModel { large, medium, small };
enum class FormatterKind { rules, local };

// The JSON name of each value ("right_control", "nn", ...).
std::string_view to_name(Hotkey v);
std::string_view to_name(Language v);
std::string_view to_name(SpeechModel v);
std::string_view to_name(FormatterKind v);

// The value a JSON name stands for; case-sensitive.
template <class E>
std::optional<E> from_name(std::string_view name);
template <> std::optional<Hotkey> from_name<Hotkey>(std::string_view name);
template <> std::optional<Language> from_name<Language>(std::string_view name);
template <> std::optional<SpeechModel> from_name<SpeechModel>(std::string_view name);
template <> std::optional<FormatterKind> from_name<FormatterKind>(std::string_view name);

struct Settings {
  Hotkey hotkey = Hotkey::right_control;
  Language language = Language::no;
  SpeechModel model = SpeechModel::large;
  FormatterKind formatter = FormatterKind::rules;
  std::string vocabulary;  // terms separated by commas or line breaks, as typed
  bool use_gpu = true;
  bool play_sounds = true;
  bool paste_enabled = true;
  bool restore_clipboard = true;
  bool onboarded = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Never fails: a missing, unreadable or invalid file gives the defaults; a file that is there but
// cannot be read is set aside first (see unreadable_file.hpp), so a later save does not replace
// it. A hotkey the desktop does not watch becomes right_control.
// `kept`, when given, is set when such a file could not be set aside either and stays where it
// is: nothing may be written over it then.
Settings read_settings_file(const std::filesystem::path& path, bool* kept = nullptr);

// Reads an already parsed value (object or array form); no fix-up. Errors name the problem.
Result<Settings> settings_from_value(const json::Value& v);

// The ten keys in declaration order, as the file and the user interface see them.
json::Value settings_to_value(const Settings& s);

// Writes the file atomically (the old file stays when this fails). The error's text is the
// system's.
Result<void> write_settings_file(const std::filesystem::path& path, const Settings& s);

}  // namespace murla

#pragma pop_macro("small")
