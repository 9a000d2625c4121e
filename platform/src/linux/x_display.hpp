#pragma once
// Opening a connection to the X display of $DISPLAY.

#include <expected>
#include <string>

#include <X11/Xlib.h>

namespace murla::platform::x11 {

// A connection, or a text naming the display that could not be opened. The X server refuses a
// few connections made while another client's connection is being closed (measured: about one
// in twenty under Xvfb), so a refused attempt is repeated a few times before giving up.
std::expected<Display*, std::string> open_display();

}  // namespace murla::platform::x11
