#pragma once
// Unpacking of the llama.cpp release archive.

#include <expected>
#include <filesystem>

#include "murla/core/error.hpp"

namespace murla::models {

// Unpacks `archive` into `destination`: a ZIP archive when the name's extension is exactly "zip",
// else a gzip-compressed tar. Folders are made as needed and existing files are replaced. An entry
// that would land outside the destination (absolute, "..", a link leading out, a path through a
// link), one that is no file, folder or link (a device, a FIFO), and a damaged one (a bad
// checksum, more or less data than declared, ZIP entries sharing their data) stop the unpack with
// an error; what was written before an error stays. Memory use does not grow with the entries.
std::expected<void, Error> extract_archive(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination);

}  // namespace murla::models
