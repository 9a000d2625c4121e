/*
 * Test helpers for running the shell under Wine. An application loop runs on a worker thread while
 * the test thread calls in through its AppHandle. RunningApp's constructor blocks until the loop
 * reports Ready, so a test can use app(), window() and hwnd() at once; stop() or the destructor
 * ends the loop and joins the worker. ForeignWindow gives another thread a window in the
 * foreground, and xdotool starts real input from the X side.
 */
#include "wine_desktop.hpp"

#include <future>

#include "murla/core/windows/utf16.hpp"
#include "windows/backend.hpp"

namespace murla::shell::testing {

// Checks every 20 ms until the deadline and then once more, so a condition that turns true during
// the last sleep still counts; a limit of zero runs the predicate exactly once.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

Context test_context(const AssetTable& assets) {
  Context context;
  context.product_name = "Murla";
  context.version = "0.3.2";
  context.identifier = "no.vorn.murla.test";
  WindowDefinition main;
  main.label = "main";
  main.title = "Murla";
  main.width = 760;
  main.height = 560;
  main.min_width = 640;
  main.min_height = 480;
  main.visible = false;
  WindowDefinition overlay;
  overlay.label = "overlay";
  overlay.title = "Murla";
  overlay.width = 260;
  overlay.height = 60;
  overlay.visible = false;
  overlay.resizable = false;
  overlay.focus = false;
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.visible_on_all_workspaces = true;
  overlay.skip_taskbar = true;
  overlay.shadow = false;
  context.windows = {main, overlay};
  context.assets = assets.assets();
  return context;
}

// The worker builds and runs the application, and `ready` carries the handle back. The constructor
// blocks in get() until the loop reaches Ready, or until the run ends without it; in that case, as
// when building fails, the handle is empty.
RunningApp::RunningApp(Context context, Configure configure) {
  std::promise<AppHandle> ready;
  auto ready_future = ready.get_future();
  std::promise<int> exit;
  exit_ = exit.get_future();
  thread_ = std::thread([&, context = std::move(context), configure = std::move(configure),
                         exit = std::move(exit)]() mutable {
    Builder builder;
    if (configure) configure(builder);
    auto application = builder.build(std::move(context));
    if (!application) {
      ready.set_value(AppHandle());
      exit.set_value(-1);
      return;
    }
    // This is written before `ready` is fulfilled, so loop_thread() read after construction sees
    // it.
    loop_thread_ = std::this_thread::get_id();
    // Ready once the first turn (windows, setup hook) has run.
    AppHandle handle = application->handle();
    bool told = false;
    const int code = application->run([&](const AppHandle&, RunEvent event) {
      if (event == RunEvent::Ready && !told) {
        told = true;
        ready.set_value(handle);
      }
    });
    if (!told) ready.set_value(AppHandle());
    exit.set_value(code);
  });
  app_ = ready_future.get();
}

RunningApp::~RunningApp() {
  if (!stopped_) stop();
}

// Waits for the loop's exit code before joining. When building failed there is no handle to ask,
// and the result is the -1 the worker has already set.
int RunningApp::stop(int code) {
  stopped_ = true;
  if (app_) app_.exit(code);
  const int result = exit_.get();
  if (thread_.joinable()) thread_.join();
  return result;
}

Window RunningApp::window(std::string_view label) const { return app_.get_window(label).value_or(Window()); }

HWND RunningApp::hwnd(std::string_view label) const {
  auto w = app_.get_window(label);
  if (!w) return nullptr;
  HWND out = nullptr;
  (void)app_.run_on_loop([&] { out = w->impl()->hwnd; });
  return out;
}

namespace {

LRESULT CALLBACK foreign_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  // Ends this thread's GetMessageW loop, so the destructor's join returns once the window is
  // destroyed.
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

}  // namespace

ForeignWindow::ForeignWindow() {
  // A promise rather than std::latch: this toolchain's latch can miss its wake-up.
  std::promise<void> made;
  thread_ = std::thread([this, &made] {
    WNDCLASSW cls{};
    cls.lpfnWndProc = foreign_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"MurlaForeignTestWindow";
    RegisterClassW(&cls);
    thread_id_ = GetCurrentThreadId();
    hwnd_ = CreateWindowExW(0, cls.lpszClassName, L"Another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 100, 400,
                            300, nullptr, nullptr, cls.hInstance, nullptr);
    SetForegroundWindow(hwnd_);
    made.set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  // Returns only after hwnd_ and thread_id_ are set and the foreground has been requested.
  made.get_future().wait();
}

ForeignWindow::~ForeignWindow() {
  // DefWindowProcW handles WM_CLOSE by destroying the window, and foreign_proc then posts the quit
  // that ends the thread.
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

// Looks for the Unix binary through Wine's Z: drive.
bool have_xdotool() { return GetFileAttributesW(L"Z:\\usr\\bin\\xdotool") != INVALID_FILE_ATTRIBUTES; }

bool xdotool(const std::string& args) {
  // Wine gives no handle on a Unix child: callers wait for the effect instead.
  std::wstring command_line = L"/usr/bin/xdotool " + windows::to_utf16(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  // Both handles are closed at once, so true means only that the process started.
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  return true;
}

}  // namespace murla::shell::testing
