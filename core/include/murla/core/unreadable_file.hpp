#pragma once
// Files of ours that could not be read are moved out of the way before anything replaces them:
// the program goes on with its defaults, and what the file held is kept beside it.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace murla {

// How many set-aside copies of one file are kept; older ones are removed.
inline constexpr std::size_t UNREADABLE_COPIES_KEPT = 3;

// Renames `path` to "<name>.unreadable-<UTC time>" beside it (YYYYMMDDTHHMMSSZ, with "-2", "-3",
// ... when that name is taken) and removes the oldest such copies beyond
// UNREADABLE_COPIES_KEPT. Returns the new path.
std::expected<std::filesystem::path, std::error_code> set_aside_unreadable(const std::filesystem::path& path);

// For the readers of the program's files: sets the file aside unless it is simply missing, and
// logs at warn level under `target` why it could not be read and where it went. `read_error`
// is the read's own error, when the bytes could not be read at all. Returns true when the file
// could not be set aside and stays where it is: nothing may then be written over it.
bool set_aside_after_failed_read(const std::filesystem::path& path, std::string_view reason, std::string_view target,
                                 std::error_code read_error = {});

}  // namespace murla
