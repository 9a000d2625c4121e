#pragma once
// What the X server says, read on a connection of the tests' own.

#include <string>

namespace murla::app::test {

// The window the window manager calls active (_NET_ACTIVE_WINDOW), 0 when none.
unsigned long active_window();

// The window that has the keyboard focus.
unsigned long focus_window();

// Whether a viewable window titled `name`, at least `min_width` pixels wide, is on `display`
// (DISPLAY when null).
bool window_shown(const std::string& name, int min_width, const char* display = nullptr);

}  // namespace murla::app::test
