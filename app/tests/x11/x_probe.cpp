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

namespace murla::app::test {

namespace {

// Whether `w` or a window below it is named `name`, is viewable and at least `min_width` wide.
bool shown_below(Display* d, Window w, const std::string& name, int min_width) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    const bool named = name == title;
    XFree(title);
    XWindowAttributes attributes;
    if (named && XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable &&
        attributes.width >= min_width) {
      return true;
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  bool found = false;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = shown_below(d, children[i], name, min_width);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

bool window_shown(const std::string& name, int min_width, const char* display) {
  Display* d = XOpenDisplay(display);
  if (!d) return false;
  // Windows come and go while the tree is read: an error about one that is gone is no failure
  // (Xlib's own handler would end the process).
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool found = shown_below(d, DefaultRootWindow(d), name, min_width);
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return found;
}

}  // namespace murla::app::test
