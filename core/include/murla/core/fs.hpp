#pragma once
// File helpers for the files the program owns.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace murla {

// Reads the whole file as bytes.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically: a temporary file in the same folder is written,
// flushed to disk and renamed over the old one. On failure the old file stays as it was and the
// temporary file is removed. A symbolic link is followed and the file it leads to replaced; a
// replaced file keeps its permissions (on Windows its hidden and system marks), and a new one is
// readable and writable by its owner only (POSIX mode 0600). Temporary files of earlier writes to
// the same file that never finished are removed.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes);

// Creates `dir` and its missing ancestors for files that are the user's alone. On POSIX `dir`
// itself is made with mode 0700, and an existing one that others may enter is tightened to 0700
// and that is logged once, at info level under `log_target` (a warning when it cannot be done).
// On Windows the folder keeps what it inherits: the user's profile folders are private to them.
std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& dir,
                                                           std::string_view log_target);

// Creates the parent folder of `path` and its missing ancestors; no parent is fine.
std::expected<void, std::error_code> create_parent_dirs(const std::filesystem::path& path);

}  // namespace murla
