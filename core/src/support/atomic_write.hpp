#pragma once
// write_file_atomically with the temporary file's name chosen by the caller, so that tests can
// make names collide.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace murla::detail {

// `suffix` gives the part between the target's name and ".tmp": ten of 0-9 and a-z. A name
// that exists already is passed over for the next one, up to 16 times.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           const std::function<std::string()>& suffix);

}  // namespace murla::detail
