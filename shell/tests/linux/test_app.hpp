#pragma once
// A real application on the test display: the test's own pages in real web views, a command
// handler that records what the pages send, and helpers that look at the X server directly.
//
// The test body runs on a thread of its own while the event loop runs on the test's main
// thread; the body ends the application when it returns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "murla/shell/shell.hpp"
#include "test_assets.hpp"

namespace murla::shell::testing {

using namespace std::chrono_literals;

// What the pages invoked, by command.
class Recorder {
public:
  void record(const std::string& command, const std::string& label, const json::Value& args);
  // Waits until `count` calls of `command` (from `label`, unless empty) were seen; returns them.
  std::vector<json::Value> wait_for(const std::string& command, std::size_t count = 1,
                                    const std::string& label = "", std::chrono::milliseconds timeout = 15s);
  std::vector<json::Value> calls(const std::string& command, const std::string& label = "");

private:
  struct Call {
    std::string label;
    json::Value args;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Call>> calls_;
};

// The two windows the program defines, both hidden.
WindowDefinition main_definition();
WindowDefinition overlay_definition();

class TestApp {
public:
  TestApp();

  // The test page (index.html, app.js, lib.js, style.css) and the two windows; change before
  // run().
  AssetTable assets;
  std::vector<WindowDefinition> windows{main_definition(), overlay_definition()};
  std::span<const std::uint8_t> window_icon_png;
  Builder builder;
  Recorder recorder;
  // Commands of a test, asked before the standard ones.
  InvokeHandler extra_commands;
  // Runs in the setup hook before the body starts; an error fails the setup.
  SetupHook setup_extra;
  // On the main thread, after building and before the loop runs; after the loop has ended.
  std::function<void(const AppHandle&)> before_run, after_run;
  std::vector<RunEvent> run_events;  // on the loop thread
  std::vector<std::pair<std::string, WindowEvent::Kind>> window_events;  // on the loop thread

  // Builds and runs the application; `body` runs on its own thread once the setup hook has
  // run, then the application exits with code 0 (unless the body asked for another). Returns
  // the loop's exit code.
  int run(std::function<void(const AppHandle&)> body);

  // Waits until the page of each labelled window has loaded and reported.
  void wait_pages(std::initializer_list<std::string> labels);

private:
  bool handle(const Invoke& invoke);
};

// Runs `body` as an async function in the window's page and returns the JSON of what it
// returns, or the text it rejects with.
Result<json::Value> page_call(const Window& window, const std::string& body,
                              std::chrono::milliseconds timeout = 15s);

// Loads `html` into the window's view as a page of the given base address, bypassing nothing:
// the view's own navigation rules apply.
Result<void> load_html(const Window& window, const std::string& html, const std::string& base_uri);

// The address the window's view shows.
Result<std::string> page_uri(const Window& window);

// Polls `condition` until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// X server views, on a connection of the test's own.
struct Rect {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
unsigned long x_window_of(const Window& window);
unsigned long active_x_window();
// The window manager's frame around `xid` (the window itself when it has none), in root
// coordinates.
Rect frame_rect(unsigned long xid);
bool x_mapped(unsigned long xid);

// Saves a screenshot of the whole display when MURLA_SCREENSHOT_DIR is set.
void screenshot(const std::string& name);

}  // namespace murla::shell::testing
