/*
 * Opens the default X display, retrying refused connections with a growing pause.
 */
#include "linux/x_display.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace murla::platform::x11 {

std::expected<Display*, std::string> open_display() {
  constexpr int ATTEMPTS = 5;
  for (int attempt = 1;; ++attempt) {
    if (Display* display = XOpenDisplay(nullptr)) return display;
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY gives up at once, since retrying cannot help.
    if (!name || !*name || attempt == ATTEMPTS) {
      return std::unexpected(fmt::format("cannot open the X display \"{}\"", name ? name : ""));
    }
    // Pauses of 20, 40, 60 and 80 ms come before attempts 2 to 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

}  // namespace murla::platform::x11
