#pragma once
// What the program's Wine tests share: the data folder in the test prefix with the weightless
// test model installed, commands of the host (xdotool, sox, paplay) run to their end, a window
// that holds the X focus so real key events enter Wine, and Wine's own notification area.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace murla::app::test {

namespace fs = std::filesystem;

inline const fs::path FIXTURES = MURLA_FIXTURES;

bool have_fixtures();

// The program's data folder (the roaming AppData of the test prefix), emptied, with the test
// model as the small speech model, the voice-activity model, and settings that choose them.
fs::path prepare_data_folder(bool onboarded);

// Waits for `pred`, polling; false when `limit` passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `script` with the host's /bin/sh and waits for it to end; nothing when it could not run
// or failed.
std::optional<std::string> host_shell(const std::string& script);

// The host's /tmp folder of this test process, as Unix and as Wine sees it.
std::string host_dir();
fs::path host_dir_in_wine();

// A plain window of a thread of its own that has the X focus, so keys pressed on the X side
// reach Wine (and so the low-level keyboard hook of any Wine program).
class FocusWindow {
public:
  FocusWindow();
  ~FocusWindow();
  // False when keys from the X side never arrived.
  bool ready() const { return ready_; }
  // Takes the focus back (after a menu of another program had it) and waits for keys to arrive.
  bool refocus();
  HWND hwnd() const { return hwnd_; }

private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
  bool ready_ = false;
};

// The middle of the first icon in Wine's notification-area window, in screen pixels.
std::optional<POINT> first_tray_icon();

}  // namespace murla::app::test
