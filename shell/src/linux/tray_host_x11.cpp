// Whether the X display has a tray manager, in a file of its own: Xlib's macros stay out of
// the rest of the backend.
#include <gdk/gdkx.h>

#include <string>

#include <fmt/format.h>

#include "linux/backend.hpp"

namespace murla::shell::detail {

bool xembed_tray_manager_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace murla::shell::detail
