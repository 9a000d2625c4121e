#pragma once
// The built front end, Brotli-compressed, generated at build time.

#include <span>

#include "murla/shell/shell.hpp"

namespace murla::app {

std::span<const shell::Asset> asset_table();

}  // namespace murla::app
