#pragma once
// The sixteen commands the pages may call, and the JSON shapes only the pages see.

#include <string>

#include "murla/core/settings.hpp"
#include "murla/shell/shell.hpp"

namespace murla::app {

struct AppState;

// Handles the sixteen commands; false for any other name.
bool invoke_handler(const shell::Invoke& request);

std::string platform_info_json();
std::string permissions_info_json();

// save_settings after its argument was read: the error text of a failed write, or nothing.
std::optional<std::string> save_settings(const std::shared_ptr<AppState>& state, const Settings& settings);

}  // namespace murla::app
