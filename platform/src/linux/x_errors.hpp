#pragma once
// X protocol errors on our own connections. Xlib's default handler ends the process on any
// error, and some are normal here (a requestor window that vanished mid-transfer), so errors on
// a watched connection are kept for the code that caused them; errors on other connections go on
// to the handler that was installed before.

#include <optional>
#include <string>

#include <X11/Xlib.h>

namespace murla::platform::x11 {

void watch_errors(Display* display);
void unwatch_errors(Display* display);

// The first error seen on `display` since the last call, if any.
std::optional<XErrorEvent> take_error(Display* display);

// "BadAccess (attempt to access private resource denied)"-style text of an error code.
std::string error_name(Display* display, int code);

}  // namespace murla::platform::x11
