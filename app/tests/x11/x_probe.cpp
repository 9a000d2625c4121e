#include "x_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murla::app::test {

unsigned long active_window() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  unsigned long out = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

unsigned long focus_window() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}

}  // namespace murla::app::test
