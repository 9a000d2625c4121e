/*
 * Builds a real application around the test page and the two hidden windows, runs it with the test
 * body on a thread of its own, and offers helpers that reach into web views and the X server.
 * TestApp::run installs the command handler, a window-event hook that turns closing main into
 * hiding it, and a setup hook that starts the body thread. It then runs the loop on the calling
 * thread and records the run events; a watchdog ends the process if a run takes more than 120 s.
 * Pages report through handle() into the Recorder, which other threads wait on through a condition
 * variable. Page helpers go through detail::with_window, and the X helpers each open a display
 * connection of their own.
 */
#include <gtest/gtest.h>

#include "linux/test_app.hpp"

// After GoogleTest: Xlib defines None and Bool as macros.
#include <gdk/gdkx.h>


#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "linux/backend.hpp"

namespace murla::shell::testing {

// ---- recorder ------------------------------------------------------------------------------

void Recorder::record(const std::string& command, const std::string& label, const json::Value& args) {
  {
    // The lock is released before notify_all, so waiters that wake can take the mutex at once.
    std::lock_guard lock(mutex_);
    // operator[] creates an empty list the first time a command is recorded.
    calls_[command].push_back({label, args});
  }
  cv_.notify_all();
}

std::vector<json::Value> Recorder::calls(const std::string& command, const std::string& label) {
  // operator[] also inserts an empty entry for a command never seen. An empty label matches calls
  // from every window.
  std::lock_guard lock(mutex_);
  std::vector<json::Value> out;
  for (const auto& call : calls_[command]) {
    if (label.empty() || call.label == label) out.push_back(call.args);
  }
  return out;
}

std::vector<json::Value> Recorder::wait_for(const std::string& command, std::size_t count, const std::string& label,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto matching = [&] {
    std::vector<json::Value> out;
    for (const auto& call : calls_[command]) {
      if (label.empty() || call.label == label) out.push_back(call.args);
    }
    return out;
  };
  // The predicate rebuilds the matching list on every wakeup. On timeout the list is returned
  // anyway and may be shorter than count, so callers must check its size.
  cv_.wait_for(lock, timeout, [&] { return matching().size() >= count; });
  return matching();
}

// ---- the application -----------------------------------------------------------------------

WindowDefinition main_definition() {
  // 760×560 with a 640×480 minimum, created hidden.
  WindowDefinition d;
  d.label = "main";
  d.title = "Murla";
  d.width = 760;
  d.height = 560;
  d.min_width = 640;
  d.min_height = 480;
  d.visible = false;
  return d;
}

// 260×60, borderless, transparent, kept on top on every workspace, out of the taskbar, not
// focusable, and created hidden.
WindowDefinition overlay_definition() {
  WindowDefinition d;
  d.label = "overlay";
  d.title = "Murla";
  d.width = 260;
  d.height = 60;
  d.visible = false;
  d.resizable = false;
  d.focus = false;
  d.transparent = true;
  d.decorations = false;
  d.always_on_top = true;
  d.visible_on_all_workspaces = true;
  d.skip_taskbar = true;
  d.shadow = false;
  return d;
}

namespace {

// The page pulls in app.js as a module and style.css; the styles choose a look by body class,
// which app.js sets to the window label.
constexpr std::string_view INDEX_HTML = R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Murla test page</title>
<link rel="stylesheet" href="/style.css">
<script type="module" src="/app.js"></script>
</head>
<body>
<div id="pill">Lytter</div>
<p id="text">Murla test page &mdash; æøå</p>
<p><a id="blank" href="https://example.org/blank" target="_blank">a link for a new window</a></p>
</body>
</html>
)";

// A single page_ready shows that the module import worked (greeting), the stylesheet applied
// (computed colour), the context is secure, and the bridge knows its label. Each ping payload is
// kept in window.__events and sent back as test_event.
constexpr std::string_view APP_JS = R"(import { greeting } from './lib.js';

document.body.className = murla.label;
window.__events = [];
murla.listen('ping', (payload) => {
  window.__events.push(payload);
  murla.invoke('test_event', { label: murla.label, payload });
});
murla.invoke('page_ready', {
  label: murla.label,
  greeting: greeting(),
  color: getComputedStyle(document.body).color,
  secure: window.isSecureContext,
  uri: location.href,
});
)";

// Exists only to be imported by app.js, proving that module imports resolve among the assets.
constexpr std::string_view LIB_JS = "export function greeting() { return 'hei'; }\n";

constexpr std::string_view STYLE_CSS = R"(html, body { margin: 0; background: transparent; font: 16px sans-serif; }
body.main { background: #1d2330; color: rgb(1, 2, 3); padding: 24px; }
body.main #text { color: #e8e8e8; font-size: 28px; }
body.main a { color: #7fb4ff; font-size: 20px; }
body.overlay { overflow: hidden; }
body.overlay p { display: none; }
#pill { display: none; }
body.overlay #pill {
  display: flex; align-items: center; justify-content: center;
  margin: 6px 30px; height: 48px; border-radius: 24px;
  background: rgb(235, 87, 87); color: white; font-weight: bold;
}
)";

}  // namespace

TestApp::TestApp() {
  // Assets are added in the constructor so a test can replace or add to them before run().
  assets.add("/index.html", INDEX_HTML);
  assets.add("/app.js", APP_JS);
  assets.add("/lib.js", LIB_JS);
  assets.add("/style.css", STYLE_CSS);
}

bool TestApp::handle(const Invoke& invoke) {
  // Returning true claims the command; returning false leaves it unhandled. A test's own commands
  // are tried first and may shadow the standard ones.
  if (extra_commands && extra_commands(invoke)) return true;
  const std::string& command = invoke.command();
  if (command == "page_ready" || command == "test_event" || command == "report") {
    // Recorded commands are answered with null only after they have been recorded, so a page
    // awaiting the invoke knows the test can see it.
    recorder.record(command, invoke.window_label(), invoke.args());
    invoke.resolve(nullptr);
    return true;
  }
  if (command == "echo") {
    invoke.resolve(invoke.args());
    return true;
  }
  if (command == "add") {
    auto a = invoke.arg("a");
    auto b = invoke.arg("b");
    if (!a || !b) {
      // If a is present, b must be the missing one and its error is used; otherwise a's error is
      // used.
      invoke.reject((a ? b : a).error().message());
      return true;
    }
    // Only a is type-checked; b is read as a double without a check.
    if (!(*a)->is_number()) {
      invoke.reject(invalid_argument(command, "a", fmt::format("invalid type: {}, expected a number", json::type_name(**a)))
                        .message());
      return true;
    }
    invoke.resolve((*a)->get<double>() + (*b)->get<double>());
    return true;
  }
  if (command == "later") {
    // Answered from another thread after the handler has returned.
    std::thread([invoke] {
      std::this_thread::sleep_for(30ms);
      invoke.resolve(json::Value{{"later", true}});
    }).detach();
    return true;
  }
  if (command == "raw") {
    // The JSON text is passed through as it is, without building a json::Value.
    invoke.resolve_raw("[1,2.5,\"drei\"]");
    return true;
  }
  if (command == "drop") return true;  // never answered
  if (command == "needs_state") {
    // Rejects until some test has managed a std::string, then answers with that string.
    auto state = invoke.app().try_state<std::string>();
    if (!state) {
      invoke.reject(state_not_registered(command).message());
      return true;
    }
    invoke.resolve(*state);
    return true;
  }
  return false;
}

int TestApp::run(std::function<void(const AppHandle&)> body) {
  Context context;
  context.product_name = "Murla";
  context.version = "0.0.1";
  context.identifier = "no.vorn.murla.test";
  context.windows = windows;
  context.assets = assets.assets();
  context.window_icon_png = window_icon_png;

  std::thread body_thread;
  // Handlers are installed on the builder at every run, so each run uses this object's current
  // extra_commands.
  builder.invoke_handler([this](const Invoke& invoke) { return handle(invoke); });
  builder.on_window_event([this](const Window& window, WindowEvent& event) {
    window_events.emplace_back(window.label(), event.kind);
    // Only main is kept open and hidden when a close is requested; any other window closes
    // normally.
    if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "main") {
      event.prevent_close = true;
      (void)window.hide();
    }
  });
  builder.setup([&](const AppHandle& app) -> Result<void> {
    if (setup_extra) {
      // A setup_extra error is returned unchanged and the body thread is never started, so the
      // join further down is skipped.
      if (auto done = setup_extra(app); !done) return done;
    }
    body_thread = std::thread([app, body] {
      body(app);
      // This exit(0) follows even when the body has already asked for an exit; as loop_x11_test
      // shows, the first code is the one kept.
      app.exit(0);
    });
    return {};
  });

  // A hung test ends with a message instead of waiting for the test runner's limit.
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool finished = false;
  // If finished is not set within 120 s, _Exit(3) ends the process at once, without destructors or
  // test teardown.
  std::thread watchdog([&] {
    std::unique_lock lock(watchdog_mutex);
    if (!watchdog_cv.wait_for(lock, 120s, [&] { return finished; })) {
      std::fprintf(stderr, "test application still running after 120 s\n");
      std::_Exit(3);
    }
  });

  auto app = builder.build(std::move(context));
  int code = -1;
  if (app) {
    if (before_run) before_run(app->handle());
    // Blocks this thread until the loop ends. The callback runs on the loop thread, which is this
    // same thread.
    code = app->run([this](const AppHandle&, RunEvent event) { run_events.push_back(event); });
    if (after_run) after_run(app->handle());
  } else {
    ADD_FAILURE() << "build failed: " << app.error().message();
  }
  // The body thread is joined only after the loop has ended, because the body may still be
  // returning when the loop ends.
  if (body_thread.joinable()) body_thread.join();
  {
    // finished is set under the lock, so the watchdog cannot check it just before it changes and
    // then sleep the full 120 s.
    std::lock_guard lock(watchdog_mutex);
    finished = true;
  }
  watchdog_cv.notify_one();
  watchdog.join();
  return code;
}

void TestApp::wait_pages(std::initializer_list<std::string> labels) {
  for (const auto& label : labels) {
    // Each label gets up to the default 15 s for its first page_ready. ASSERT_FALSE only returns
    // from wait_pages, failing the current test.
    auto ready = recorder.wait_for("page_ready", 1, label);
    ASSERT_FALSE(ready.empty()) << "the page of " << label << " did not load";
  }
}

// ---- pages ---------------------------------------------------------------------------------

namespace {

// Shared between page_call and the callback, so a page_call that has timed out still leaves the
// late callback a live object to write to.
struct CallState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Result<json::Value> result;
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  // The user data is a heap copy of the shared_ptr. Copying it out before the delete keeps the
  // state alive until this function ends.
  auto* holder = static_cast<std::shared_ptr<CallState>*>(data);
  auto state = *holder;
  delete holder;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Result<json::Value> out;
  if (!value) {
    // A null value without a GError is reported as "no result".
    out = std::unexpected(Error(error ? error->message : "no result"));
    if (error) g_error_free(error);
  } else {
    // If the value cannot be turned into JSON text, it is parsed as "null".
    char* text = jsc_value_to_json(value, 0);
    auto parsed = json::parse_strict(text ? text : "null");
    g_free(text);
    g_object_unref(value);
    out = parsed ? Result<json::Value>(*parsed) : std::unexpected(Error(parsed.error()));
  }
  {
    std::lock_guard lock(state->mutex);
    state->result = std::move(out);
    state->done = true;
  }
  state->cv.notify_all();
}

}  // namespace

Result<json::Value> page_call(const Window& window, const std::string& body, std::chrono::milliseconds timeout) {
  auto state = std::make_shared<CallState>();
  // The JavaScript call is only started inside with_window; on_call_done fills the state later.
  auto started = detail::with_window(window.impl(), [&](Window::Impl& w) -> Result<void> {
    webkit_web_view_call_async_javascript_function(w.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_call_done, new std::shared_ptr<CallState>(state));
    return {};
  });
  if (!started) return std::unexpected(started.error());
  std::unique_lock lock(state->mutex);
  // On timeout the error is returned, but the callback's own reference keeps the state alive until
  // it runs.
  if (!state->cv.wait_for(lock, timeout, [&] { return state->done; })) {
    return std::unexpected(Error("the page did not answer in time"));
  }
  return state->result;
}

Result<void> load_html(const Window& window, const std::string& html, const std::string& base_uri) {
  return detail::with_window(window.impl(), [&](Window::Impl& w) -> Result<void> {
    // An empty base_uri is passed as null rather than as an empty address.
    webkit_web_view_load_html(w.view, html.c_str(), base_uri.empty() ? nullptr : base_uri.c_str());
    return {};
  });
}

Result<std::string> page_uri(const Window& window) {
  return detail::with_window(window.impl(), [](Window::Impl& w) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    // A view with no address yields an empty string, not an error.
    return std::string(uri ? uri : "");
  });
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before any sleep, so one that already holds returns at once. After
  // that it is polled every 10 ms and tested once more before a timeout is reported.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- X server ------------------------------------------------------------------------------

namespace {

struct XConnection {
  // XOpenDisplay(nullptr) connects to the display named by DISPLAY; display stays null on failure
  // and every caller checks for that.
  Display* display = XOpenDisplay(nullptr);
  ~XConnection() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

unsigned long x_window_of(const Window& window) {
  auto xid = detail::with_window(window.impl(), [](Window::Impl& w) -> Result<unsigned long> {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
    return gdk_window ? gdk_x11_window_get_xid(gdk_window) : 0;
  });
  return xid ? *xid : 0;
}

unsigned long active_x_window() {
  XConnection x;
  if (!x.display) return 0;
  // With only_if_exists set to True, None comes back when no client has created the atom, and that
  // is reported as 0.
  Atom property = XInternAtom(x.display, "_NET_ACTIVE_WINDOW", True);
  if (property == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long active = 0;
  // Reads one 32-bit item of type WINDOW from the root window's property. Anything else, including
  // an empty property, leaves active at 0.
  if (XGetWindowProperty(x.display, DefaultRootWindow(x.display), property, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    active = reinterpret_cast<unsigned long*>(data)[0];
  }
  // The data is freed even when the checks above rejected it.
  if (data) XFree(data);
  return active;
}

Rect frame_rect(unsigned long xid) {
  XConnection x;
  if (!x.display || !xid) return {};
  const ::Window root = DefaultRootWindow(x.display);
  ::Window current = xid;
  // Walks up the parents until the child of the root, which is the window manager's frame, or the
  // window itself when it is not reparented.
  for (;;) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, current, &root_return, &parent, &children, &count)) return {};
    if (children) XFree(children);
    // A parent of 0 also stops the walk, so the loop cannot continue past a window that reports no
    // parent.
    if (parent == root || parent == 0) break;
    current = parent;
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x.display, current, &attributes)) return {};
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  // Translating (0, 0) of the top window gives its inner origin in root coordinates.
  XTranslateCoordinates(x.display, current, root, 0, 0, &root_x, &root_y, &child);
  const int border = attributes.border_width;
  // The border is added back on every side: an origin of (100, 50), border 2 and size 200×100 give
  // {98, 48, 204, 104}.
  return {root_x - border, root_y - border, static_cast<unsigned>(attributes.width + 2 * border),
          static_cast<unsigned>(attributes.height + 2 * border)};
}

bool x_mapped(unsigned long xid) {
  XConnection x;
  XWindowAttributes attributes;
  // IsViewable requires the window and all its ancestors to be mapped, so a window inside an
  // unmapped frame counts as not mapped.
  return x.display && xid && XGetWindowAttributes(x.display, xid, &attributes) && attributes.map_state == IsViewable;
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("MURLA_SCREENSHOT_DIR");
  // Without a non-empty MURLA_SCREENSHOT_DIR no screenshot is taken and the 300 ms wait is
  // skipped.
  if (!dir || !*dir) return;
  std::this_thread::sleep_for(300ms);  // a frame or two for what was just shown
  // ImageMagick's import with -window root captures the whole screen.
  const std::string command = fmt::format("import -window root '{}/{}.png'", dir, name);
  // A failed capture is only printed and does not fail the test.
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
}

}  // namespace murla::shell::testing
