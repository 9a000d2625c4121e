// A focused window of its own process for the x11 tests. It reports on stdout, one line each:
// "ready" once it has the keyboard focus, "press NAME" / "release NAME" for keys, and for
// Ctrl+V "paste TEXT" with the clipboard's text ('\' and line feeds escaped), or "paste-none".
// It ends when its stdin closes.

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

// The flush sends each line at once: stdout on a pipe is fully buffered, and the test reads line
// by line.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Example: the text a, line feed, b becomes the four characters a\nb, so every paste stays on one
// stdout line.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

int main() {
  // The server refuses the odd connection made while another one closes: try a few times.
  Display* dpy = nullptr;
  // Retries wait 20, 40, 60 and 80 ms.
  for (int attempt = 0; attempt < 5 && !dpy; ++attempt) {
    if (attempt) usleep(20000 * attempt);
    dpy = XOpenDisplay(nullptr);
  }
  if (!dpy) {
    // The test reads this line, so a failed connection shows up as a result rather than as a wait
    // until the time-out.
    say("no-display");
    return 1;
  }
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0xffffff);
  // StructureNotify brings MapNotify, FocusChange brings FocusIn, and PropertyChange brings the
  // PropertyNotify events that INCR transfers need.
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask | PropertyChangeMask);
  XMapWindow(dpy, win);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom incr = XInternAtom(dpy, "INCR", False);
  // The selection owner writes the converted text into this property on `win`.
  const Atom slot = XInternAtom(dpy, "TEST_WINDOW_PASTE", False);

  bool ready = false;
  bool incremental = false;
  std::string received;
  // The property is read whole and deleted in the same call. Under the ICCCM INCR protocol, that
  // deletion is what asks the owner for the next chunk. If no data comes back, `bytes` is left as
  // the caller passed it in.
  auto take = [&](Atom& type, std::string& bytes) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, win, slot, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) {
      bytes.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
  };

  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case MapNotify:
          // Focus is asked for only after the map, because an unmapped window cannot take the
          // input focus.
          XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
          break;
        case FocusIn:
          // Focus changes caused by grabs are skipped, and "ready" is printed only once.
          if (!ready && ev.xfocus.mode == NotifyNormal) {
            ready = true;
            say("ready");
          }
          break;
        case KeyPress:
        case KeyRelease: {
          // Index 0 is the unshifted keysym, so the name ignores modifiers: Ctrl+V is reported as
          // "v".
          const KeySym sym = XLookupKeysym(&ev.xkey, 0);
          const char* name = XKeysymToString(sym);
          say(std::string(ev.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
          if (ev.type == KeyPress && sym == XK_v && (ev.xkey.state & ControlMask)) {
            // The key event's own timestamp is used as the request time. The answer arrives as
            // SelectionNotify.
            XConvertSelection(dpy, clipboard, utf8, slot, win, ev.xkey.time);
          }
          break;
        }
        case SelectionNotify: {
          // The property is None when the owner cannot convert to UTF8_STRING or the clipboard has
          // no owner.
          if (ev.xselection.property == None) {
            say("paste-none");
            break;
          }
          Atom type = None;
          std::string bytes;
          take(type, bytes);
          // An INCR type announces a chunked transfer. take has already deleted the property,
          // which starts that transfer.
          if (type == incr) {
            incremental = true;
            received.clear();
          } else {
            say("paste " + escaped(bytes));
          }
          break;
        }
        case PropertyNotify:
          // The PropertyDelete events that take causes itself are filtered out by the state check.
          if (incremental && ev.xproperty.atom == slot && ev.xproperty.state == PropertyNewValue) {
            Atom type = None;
            std::string bytes;
            take(type, bytes);
            // A chunk of zero length ends an INCR transfer.
            if (bytes.empty()) {
              incremental = false;
              say("paste " + escaped(received));
            } else {
              received += bytes;
            }
          }
          break;
        default:
          break;
      }
    }
    // Events Xlib has already read are handled by the loop above first, since poll only sees data
    // still waiting on the socket. A timeout of -1 blocks until either descriptor is ready.
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      // Any text on stdin is discarded. Only end of file or a read error ends the window.
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
