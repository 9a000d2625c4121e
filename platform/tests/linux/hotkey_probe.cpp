// Runs the keyboard hook in a process of its own for the x11 tests (its state is one per
// process). Started with a hotkey name, and optionally a second one that is set with set_hotkey
// before anything has started (answered "set"); prints "ok" or "error TEXT" for start_hook, then
// "pressed" / "released" for each event. Commands on stdin, one per line: "set HOTKEY" (answers
// "set" once set_hotkey returned) and "start HOTKEY" (a further start_hook, answered as above).

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "murla/platform/hotkey.hpp"

using namespace murla;
using namespace murla::platform;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void report(const std::expected<void, HotkeyError>& started) {
  say(started ? "ok" : "error " + started.error().message());
}

Hotkey hotkey_named(const std::string& name) {
  auto hotkey = from_name<Hotkey>(name);
  if (!hotkey) {
    say("unknown hotkey " + name);
    std::exit(2);
  }
  return *hotkey;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3) {
    set_hotkey(hotkey_named(argv[2]));
    say("set");
  }
  auto [tx, rx] = channel<HotkeyEvent>();
  std::thread([rx = std::move(rx)]() mutable {
    while (auto event = rx.recv()) say(*event == HotkeyEvent::Pressed ? "pressed" : "released");
  }).detach();
  report(start_hook(tx, hotkey_named(argv[1])));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("set ")) {
      set_hotkey(hotkey_named(line.substr(4)));
      say("set");
    } else if (line.starts_with("start ")) {
      auto [other_tx, other_rx] = channel<HotkeyEvent>();
      report(start_hook(other_tx, hotkey_named(line.substr(6))));
    }
  }
  return 0;
}
