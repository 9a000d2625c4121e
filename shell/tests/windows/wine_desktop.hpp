#pragma once
// What the shell's Wine tests share: an application whose loop runs on a thread of its own while
// the test acts from another, a plain window of another thread to hold the focus, and the X side
// of Wine's display (xdotool) for real clicks.

#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "murla/shell/shell.hpp"
#include "test_assets.hpp"

namespace murla::shell::testing {

// Waits for `pred`, polling; false when `limit` passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The two windows the program defines, over a one-page asset table.
Context test_context(const AssetTable& assets);

// An application running its loop on a thread of its own from construction to stop().
class RunningApp {
public:
  using Configure = std::function<void(Builder&)>;
  explicit RunningApp(Context context, Configure configure = {});
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  const AppHandle& app() const { return app_; }
  Window window(std::string_view label) const;
  HWND hwnd(std::string_view label) const;
  // Asks the loop to end with `code` and waits for it; returns the loop's exit code.
  int stop(int code = 0);
  std::thread::id loop_thread() const { return loop_thread_; }

private:
  AppHandle app_;
  std::thread thread_;
  std::thread::id loop_thread_;
  std::future<int> exit_;
  bool stopped_ = false;
};

// A plain, visible window of a thread of its own, made the foreground window.
class ForeignWindow {
public:
  ForeignWindow();
  ~ForeignWindow();
  HWND hwnd() const { return hwnd_; }

private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
};

// Runs xdotool with `args` on the X side of Wine's display; false when it cannot be started.
bool xdotool(const std::string& args);
bool have_xdotool();

}  // namespace murla::shell::testing
