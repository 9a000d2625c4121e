#pragma once
// A page's request to the program, read from the text of its message on both platforms. A page
// may be hostile, so what it sends is bounded before the program acts on it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "murla/core/json.hpp"

namespace murla::shell::detail {

// The longest request text taken (the largest the program's own pages send is a few kilobytes).
inline constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
// How deep a request's arguments may nest, the argument object itself being the first level.
inline constexpr std::size_t MAX_ARGS_DEPTH = 16;

struct PageRequest {
  std::string command;
  json::Value args;  // always an object
};

// The request in `text` ({"command": text, "args": object}), or the error text to answer it with.
std::expected<PageRequest, std::string> read_page_request(std::string_view text);

}  // namespace murla::shell::detail
