/*
 * Builds the framework's error values, each an Error whose text names the command, and the
 * argument where one applies, for a caller to return or reject with.
 */
#include <fmt/format.h>

#include "murla/shell/shell.hpp"

namespace murla::shell {

Error loop_not_running() { return Error("the event loop is not running"); }

Error unknown_command(std::string_view command) {
  return Error(fmt::format("command {} not found", command));
}

Error invalid_argument(std::string_view command, std::string_view argument, std::string_view message) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", argument, command, message));
}

Error state_not_registered(std::string_view command) {
  return Error(fmt::format("state not registered for command `{}`: the program's state is not set up yet",
                           command));
}

}  // namespace murla::shell
