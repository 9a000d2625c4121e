#pragma once
// Where the program keeps its files, and the system page that grants microphone access.

#include <filesystem>
#include <string_view>

#include "murla/core/error.hpp"

namespace murla::platform {

inline constexpr std::string_view APP_IDENTIFIER = "no.vorn.murla";

// The per-user application-data folder: the roaming AppData known folder on Windows,
// $XDG_DATA_HOME (else ~/.local/share) on Linux. A failed lookup is the error "unknown path".
Result<std::filesystem::path> user_data_folder();

// user_data_folder() joined with APP_IDENTIFIER; not created here.
Result<std::filesystem::path> data_folder();

// The folder of the program's sockets: $XDG_RUNTIME_DIR joined with APP_IDENTIFIER when that
// variable names an absolute folder of this user's (Linux), else `data_folder`.
std::filesystem::path socket_folder(const std::filesystem::path& data_folder);

// Opens the system's microphone settings without waiting for them; a failure is only logged.
void open_microphone_settings();

}  // namespace murla::platform
