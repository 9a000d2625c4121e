#pragma once
// The XDG autostart entry that starts the program at login.

#include <filesystem>
#include <string>
#include <string_view>

namespace murla::shell::detail {

// A program path as the Exec key's value: quoted, with the characters the desktop entry
// format reserves escaped for both of its levels (the key's string and the command line).
std::string desktop_exec_value(std::string_view program);

// The entry's text for `name` starting `program`.
std::string autostart_entry(std::string_view name, std::string_view program);

// "$XDG_CONFIG_HOME/autostart/<identifier>.desktop" ($HOME/.config without the variable).
std::filesystem::path autostart_path(std::string_view identifier);

}  // namespace murla::shell::detail
