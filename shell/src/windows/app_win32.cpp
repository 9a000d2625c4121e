// The application on Win32: builder, message loop, run events, the state registry and the handle
// every thread uses.

#include <set>

#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/core/windows/utf16.hpp"
#include "page_rules.hpp"
#include "windows/backend.hpp"
#include <objbase.h>

namespace murla::shell {

struct Application::Impl {
  std::shared_ptr<AppHandle::Impl> app;
};

namespace {

constexpr wchar_t WAKE_CLASS[] = L"MurlaLoopWake";
constexpr wchar_t TRAY_CLASS[] = L"MurlaTrayOwner";

// Finds the application a window of the backend's own classes belongs to. The pointer is set
// at creation and the application outlives the windows (they are destroyed when the loop ends).
AppHandle::Impl* app_of(HWND hwnd) { return reinterpret_cast<AppHandle::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK wake_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  if (message == WM_MURLA_WAKE) {
    if (auto* app = app_of(hwnd)) app->dispatcher->drain();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK tray_owner_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  if (auto* app = app_of(hwnd)) {
    if (detail::handle_tray_message(*app, hwnd, message, wparam, lparam)) return 0;
  }
  // The session is ending: the program ends as if asked to, with the exit event first.
  if (message == WM_ENDSESSION && wparam) {
    if (auto* app = app_of(hwnd)) app->request_exit_on_loop(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = name;
  RegisterClassExW(&cls);  // a second registration fails harmlessly
}

// The first turn of the loop: web views, windows, setup hook, then "ready".
void start_on_loop(const std::shared_ptr<AppHandle::Impl>& app) {
  detail::start_web_views(app);
  for (const auto& definition : app->context.windows) {
    auto window = detail::create_window(app, definition);
    if (!window) fatal(fmt::format("error while building the window \"{}\": {}", definition.label, window.error()));
    {
      std::lock_guard lock(app->windows_mutex);
      app->windows.push_back(*window);
    }
    detail::attach_web_view(*app, *window);
  }
  if (app->setup) {
    if (auto done = app->setup(AppHandle(app)); !done) {
      fatal(fmt::format("Failed to setup app: {}",
                        fmt::format("error encountered during setup hook: {}", done.error().message())));
    }
  }
  app->deliver_run_event(RunEvent::Ready);
}

void make_process_dpi_aware() {
  // The program's manifest says the same; a test program without one gets it here. Fails
  // harmlessly when the awareness is set already.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

}  // namespace

void AppHandle::Impl::deliver_run_event(RunEvent event) {
  if (on_run_event) on_run_event(AppHandle(shared_from_this()), event);
}

void AppHandle::Impl::request_exit_on_loop(int code) {
  if (exit_requested.exchange(true)) return;
  exit_code.store(code);
  deliver_run_event(RunEvent::ExitRequested);
  dispatcher->quitting();
  PostQuitMessage(code);
}

void AppHandle::Impl::remove_window(const Window::Impl* window) {
  std::lock_guard lock(windows_mutex);
  std::erase_if(windows, [&](const auto& w) { return w.get() == window; });
}

// ---- builder -------------------------------------------------------------------------------

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::url_opener() {
  url_opener_ = true;
  return *this;
}
Builder& Builder::autostart() {
  autostart_ = true;
  return *this;
}

Result<Application> Builder::build(Context context) {
  std::set<std::string> labels;
  for (const auto& window : context.windows) {
    if (window.label.empty()) return std::unexpected(Error("a window has an empty label"));
    if (!labels.insert(window.label).second) {
      return std::unexpected(Error(fmt::format("two windows are labelled \"{}\"", window.label)));
    }
  }
  make_process_dpi_aware();
  auto app = std::make_shared<AppHandle::Impl>();
  app->context = std::move(context);
  app->setup = std::move(setup_);
  app->window_event = std::move(window_event_);
  app->invoke = std::move(invoke_);
  app->url_opener = url_opener_;
  app->autostart = autostart_;
  // The wake-up goes to the loop's message-only window, whichever thread asks; the dispatcher
  // asks at most once until it drains, so the queue never fills with wake-ups.
  AppHandle::Impl* raw = app.get();
  app->dispatcher = std::make_shared<detail::LoopDispatcher>([raw] {
    if (HWND target = raw->wake_window.load()) PostMessageW(target, WM_MURLA_WAKE, 0, 0);
  });
  return Application(std::make_shared<Application::Impl>(Application::Impl{std::move(app)}));
}

// ---- application ---------------------------------------------------------------------------

AppHandle Application::handle() const { return AppHandle(impl_->app); }

int Application::run(RunEventHandler on_run_event) {
  auto app = impl_->app;
  if (app->ran) fatal("the event loop of an application runs only once");
  app->ran = true;
  app->on_run_event = std::move(on_run_event);

  // The web views are COM objects of a single-threaded apartment: this thread's.
  app->com_initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

  register_class(WAKE_CLASS, wake_proc);
  register_class(TRAY_CLASS, tray_owner_proc);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND wake = CreateWindowExW(0, WAKE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, app.get());
  if (!wake) fatal(fmt::format("error while running Murla: {}", detail::last_error("cannot make the loop's window")));
  // Explorer's broadcasts (the taskbar came back, the session ends) reach top-level windows only.
  app->tray_window = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     instance, app.get());
  if (!app->tray_window) {
    fatal(fmt::format("error while running Murla: {}", detail::last_error("cannot make the tray's window")));
  }
  app->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  app->wake_window.store(wake);
  app->dispatcher->start();

  (void)app->dispatcher->post([weak = std::weak_ptr<AppHandle::Impl>(app)] {
    auto app = weak.lock();
    if (!app) return;
    start_on_loop(app);
    // An exit asked for before the loop ran.
    if (app->exit_requested.exchange(false)) app->request_exit_on_loop(app->exit_code.load());
  });

  MSG msg{};
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The system's quit message from elsewhere ends the program as an exit request would.
  if (!app->exit_requested.exchange(true)) {
    app->exit_code.store(0);
    app->deliver_run_event(RunEvent::ExitRequested);
  }

  app->dispatcher->stop();
  app->wake_window.store(nullptr);
  app->deliver_run_event(RunEvent::Exit);

  // Tear down on this thread; no more window events or run events from here on.
  app->window_event = nullptr;
  app->on_run_event = nullptr;
  for (auto& tray : app->trays) detail::destroy_tray(*tray);
  app->trays.clear();
  std::vector<std::shared_ptr<Window::Impl>> windows;
  {
    std::lock_guard lock(app->windows_mutex);
    windows = app->windows;
  }
  for (auto& window : windows) detail::destroy_window(*window);
  detail::stop_web_views(*app);
  DestroyWindow(app->tray_window);
  app->tray_window = nullptr;
  DestroyWindow(wake);
  // What the destruction posted (the web views' last messages) is let through, without waiting.
  for (int i = 0; i < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (msg.message == WM_QUIT) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (app->com_initialized) CoUninitialize();
  return app->exit_code.load();
}

// ---- handle --------------------------------------------------------------------------------

const Context& AppHandle::context() const { return impl_->context; }

Result<void> AppHandle::emit(std::string_view event, std::string json_payload) const {
  Result<void> sent;
  if (!impl_->headless) {
    const std::string script = detail::event_script(event, json_payload);
    sent = detail::call_on_loop(impl_, [&]() -> Result<void> {
      std::vector<std::shared_ptr<Window::Impl>> windows;
      {
        std::lock_guard lock(impl_->windows_mutex);
        windows = impl_->windows;
      }
      for (const auto& window : windows) detail::evaluate(*window, script);
      return {};
    });
  }
  std::vector<std::shared_ptr<Impl::Listener>> listeners;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    for (const auto& l : impl_->listeners) {
      if (l->event == event) listeners.push_back(l);
    }
  }
  for (const auto& l : listeners) l->callback(json_payload);
  return sent;
}

std::uint64_t AppHandle::listen(std::string event, std::function<void(const std::string& payload)> callback) const {
  std::lock_guard lock(impl_->listeners_mutex);
  const std::uint64_t id = impl_->next_listener++;
  impl_->listeners.push_back(std::make_shared<Impl::Listener>(Impl::Listener{id, std::move(event), std::move(callback)}));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(impl_->listeners_mutex);
  std::erase_if(impl_->listeners, [id](const auto& l) { return l->id == id; });
}

AppHandle headless_app(Context context) {
  auto app = std::make_shared<AppHandle::Impl>();
  app->context = std::move(context);
  app->headless = true;
  // Never started: whatever needs the loop is refused at once.
  app->dispatcher = std::make_shared<detail::LoopDispatcher>([] {});
  return AppHandle(app);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->windows_mutex);
  for (const auto& window : impl_->windows) {
    if (window->label == label) return Window(window);
  }
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(impl_->windows_mutex);
  std::vector<Window> out;
  for (const auto& window : impl_->windows) out.emplace_back(window);
  return out;
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  return detail::call_on_loop(impl_, []() -> Result<std::optional<Monitor>> { return detail::primary(); });
}

Result<std::vector<Monitor>> AppHandle::monitors() const {
  return detail::call_on_loop(impl_, []() -> Result<std::vector<Monitor>> { return detail::all_monitors(); });
}

Result<TrayIcon> AppHandle::create_tray(TrayDefinition definition) const {
  return detail::call_on_loop(impl_, [&]() { return detail::create_tray_on_loop(impl_, std::move(definition)); });
}

void AppHandle::exit(int code) const {
  auto posted = impl_->dispatcher->post([weak = std::weak_ptr<AppHandle::Impl>(impl_), code] {
    if (auto app = weak.lock()) app->request_exit_on_loop(code);
  });
  if (!posted && !impl_->dispatcher->ended()) {
    // Before the loop runs: it ends right after its first turn.
    if (!impl_->exit_requested.exchange(true)) impl_->exit_code.store(code);
  }
}

Result<void> AppHandle::run_on_loop(std::function<void()> fn) const { return impl_->dispatcher->run(std::move(fn)); }

Result<void> AppHandle::post_to_loop(std::function<void()> fn) const {
  return impl_->dispatcher->post(std::move(fn));
}

bool AppHandle::on_loop_thread() const { return impl_->dispatcher->on_loop_thread(); }

void AppHandle::spawn_task(std::function<void()> fn) const { impl_->tasks.spawn(std::move(fn)); }

void AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->states_mutex);
  impl_->states.try_emplace(type, std::move(value));  // the first registration stays
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(impl_->states_mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

namespace detail {

Error window_gone(std::string_view label) { return Error(fmt::format("the window \"{}\" was destroyed", label)); }

Error last_error(std::string_view what) {
  const DWORD code = GetLastError();
  return Error(fmt::format("{}: {}", what, os_error_text(std::error_code(static_cast<int>(code), std::system_category()))));
}

}  // namespace detail
}  // namespace murla::shell
