// The keyboard hook on X11: a passive grab of the hotkey's key, with any modifiers, on a
// connection and thread of its own. The grab is what swallows the key; XTest input counts as
// real input (it is how X emulates hardware), and only events sent with XSendEvent are injected.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "hotkey/hook_listener.hpp"
#include "hotkey/hook_state.hpp"
#include "linux/x_display.hpp"
#include "linux/x_errors.hpp"
#include "murla/core/error.hpp"
#include "murla/core/log.hpp"

namespace murla::platform {
namespace {

// How long set_hotkey waits for the listener to grab the new key; it answers within a round trip
// to the X server unless that server hangs.
constexpr auto REGRAB_WAIT = std::chrono::seconds(2);

// The keycode of a physical key by its XKB name ("RCTL", "RALT"), so right Alt is found also
// where the layout makes it AltGr; the keysym's keycode where the server has no names.
KeyCode physical_key(Display* display, const char* xkb_name, KeySym fallback) {
  KeyCode found = 0;
  if (XkbDescPtr keyboard = XkbGetKeyboard(display, XkbKeyNamesMask, XkbUseCoreKbd)) {
    if (keyboard->names && keyboard->names->keys) {
      for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
        if (std::strncmp(keyboard->names->keys[code].name, xkb_name, XkbKeyNameLength) == 0) {
          found = static_cast<KeyCode>(code);
          break;
        }
      }
    }
    XkbFreeKeyboard(keyboard, 0, True);
  }
  return found ? found : XKeysymToKeycode(display, fallback);
}

class X11Listener {
public:
  X11Listener(Display* display, HookState& state)
      : display_(display),
        state_(state),
        root_(DefaultRootWindow(display)),
        right_control_(physical_key(display, "RCTL", XK_Control_R)),
        right_alt_(physical_key(display, "RALT", XK_Alt_R)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~X11Listener() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Grabs the key the state watches now; the error text when that fails.
  std::optional<std::string> grab_watched() {
    if (wake_fd_ < 0) return os_error_text({errno, std::system_category()});
    return regrab(state_.watched());
  }

  void run() {
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress || event.type == KeyRelease) {
          // A grabbed key never reaches other programs, so what on_key passes on is gone
          // either way; only keys typed while our grab holds the keyboard get here.
          state_.on_key(key_of(event.xkey.keycode), event.type == KeyPress, event.xkey.send_event);
        }
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        murla::log::get("murla_platform::hotkey")
            ->error("keyboard hook stopped: {}", os_error_text({errno, std::system_category()}));
        return;
      }
      if (fds[1].revents & POLLIN) on_wake();
    }
  }

  // From another thread: asks for a regrab and waits until it is done.
  void request_regrab() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++asked_;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    done_changed_.wait_for(lock, REGRAB_WAIT, [&] { return done_ >= ticket; });
  }

private:
  WatchedKey key_of(unsigned keycode) const {
    if (keycode == right_control_) return WatchedKey::RightControl;
    if (keycode == right_alt_) return WatchedKey::RightAlt;
    return WatchedKey::Other;
  }

  KeyCode keycode_of(WatchedKey key) const {
    switch (key) {
      case WatchedKey::RightControl:
        return right_control_;
      case WatchedKey::RightAlt:
        return right_alt_;
      default:
        return 0;
    }
  }

  void on_wake() {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    std::uint64_t target;
    {
      std::lock_guard lock(mutex_);
      target = asked_;
    }
    if (auto error = regrab(state_.watched())) {
      murla::log::get("murla_platform::hotkey")->warn("the new hotkey cannot be watched: {}", *error);
    }
    {
      std::lock_guard lock(mutex_);
      done_ = std::max(done_, target);
    }
    done_changed_.notify_all();
  }

  std::optional<std::string> regrab(WatchedKey key) {
    const KeyCode wanted = keycode_of(key);
    if (wanted == grabbed_) return std::nullopt;
    xcb_connection_t* xcb = XGetXCBConnection(display_);
    if (grabbed_ != 0) {
      // A grab in effect because the old key is held lasts until that key is let go.
      free(xcb_request_check(xcb, xcb_ungrab_key_checked(xcb, grabbed_, root_, XCB_MOD_MASK_ANY)));
      grabbed_ = 0;
    }
    if (wanted == 0) return std::nullopt;
    // A checked request: its error comes back here, not through the process-wide error handler
    // (which a toolkit may have replaced).
    xcb_generic_error_t* error = xcb_request_check(
        xcb, xcb_grab_key_checked(xcb, 0, root_, XCB_MOD_MASK_ANY, wanted, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (!error) {
      grabbed_ = wanted;
      return std::nullopt;
    }
    const int code = error->error_code;
    free(error);
    const char* name = XKeysymToString(XkbKeycodeToKeysym(display_, wanted, 0, 0));
    const std::string key_name = name ? name : fmt::format("keycode {}", wanted);
    if (code == BadAccess) return fmt::format("the key {} is already grabbed by another program", key_name);
    return fmt::format("grabbing the key {} failed: {}", key_name, x11::error_name(display_, code));
  }

  Display* display_;
  HookState& state_;
  Window root_;
  KeyCode right_control_;
  KeyCode right_alt_;
  KeyCode grabbed_ = 0;
  int wake_fd_;

  std::mutex mutex_;  // asked_, done_
  std::condition_variable done_changed_;
  std::uint64_t asked_ = 0;
  std::uint64_t done_ = 0;
};

std::atomic<X11Listener*> the_listener = nullptr;

}  // namespace

void run_hook_thread(Sender<HookReady> ready) {
  HookState* state = hook_state();
  auto opened = x11::open_display();
  if (!opened) {
    ready.send(std::unexpected(opened.error()));
    return;
  }
  Display* display = *opened;
  x11::watch_errors(display);
  // Held keys then repeat as presses only, without the releases X would fake between them.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);

  auto* listener = new X11Listener(display, *state);
  if (auto error = listener->grab_watched()) {
    delete listener;
    x11::unwatch_errors(display);
    XCloseDisplay(display);
    ready.send(std::unexpected(*error));
    return;
  }
  the_listener = listener;  // kept for the rest of the process, like this thread
  ready.send({});
  ready.reset();
  listener->run();
}

void hotkey_changed() {
  if (X11Listener* listener = the_listener.load()) listener->request_regrab();
}

}  // namespace murla::platform
