/*
 * Routes X errors by connection: a display passed to watch_errors keeps its first unread error for
 * take_error, while errors on other connections go to the handler that was installed before. That
 * handler is saved and replaced once, at the first watch, and the registry is never freed.
 */
#include "linux/x_errors.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace murla::platform::x11 {
namespace {

std::mutex registry_mutex;
std::map<Display*, std::optional<XErrorEvent>>* registry = nullptr;
XErrorHandler previous_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registry_mutex);
    if (auto it = registry->find(display); it != registry->end()) {
      // Later errors are dropped until take_error clears the slot.
      if (!it->second) it->second = *event;
      return 0;
    }
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

}  // namespace

void watch_errors(Display* display) {
  std::lock_guard lock(registry_mutex);
  if (!registry) {
    registry = new std::map<Display*, std::optional<XErrorEvent>>;
    previous_handler = XSetErrorHandler(&on_error);
  }
  (*registry)[display] = std::nullopt;
}

void unwatch_errors(Display* display) {
  std::lock_guard lock(registry_mutex);
  if (registry) registry->erase(display);
}

std::optional<XErrorEvent> take_error(Display* display) {
  std::lock_guard lock(registry_mutex);
  if (!registry) return std::nullopt;
  auto it = registry->find(display);
  if (it == registry->end()) return std::nullopt;
  // Hands out the stored error and clears the slot, so each error is taken once.
  return std::exchange(it->second, std::nullopt);
}

std::string error_name(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

}  // namespace murla::platform::x11
