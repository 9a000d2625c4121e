// The application on GTK: builder, event loop, run events, the state registry and the handle
// every thread uses.
#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>

#include <glib-unix.h>

#include "linux/backend.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "page_rules.hpp"

namespace murla::shell {

struct Application::Impl {
  std::shared_ptr<AppHandle::Impl> app;
};

namespace {

// A window can be gone by the time the server answers a question about it (a frame the window
// manager replaced, a web view's window at close): GDK's handler would end the whole program
// for that BadWindow. Every other error still goes to GDK.
XErrorHandler gdk_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (event->error_code == BadWindow) {
    log::get("murla_shell::x11")
        ->debug("ignored an X error about a window that is gone (request {}, window {:#x})",
                static_cast<int>(event->request_code), event->resourceid);
    return 0;
  }
  return gdk_error_handler ? gdk_error_handler(display, event) : 0;
}

void ignore_errors_about_gone_windows() {
  static std::once_flag once;
  std::call_once(once, [] { gdk_error_handler = XSetErrorHandler(&on_x_error); });
}

std::shared_ptr<detail::LoopDispatcher> make_dispatcher() {
  // The wake-up source finds the dispatcher through a weak reference: a source still pending
  // when the application is gone does nothing.
  auto self = std::make_shared<std::weak_ptr<detail::LoopDispatcher>>();
  auto dispatcher = std::make_shared<detail::LoopDispatcher>([self] {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          if (auto d = static_cast<std::weak_ptr<detail::LoopDispatcher>*>(data)->lock()) d->drain();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<detail::LoopDispatcher>(*self),
        [](gpointer data) { delete static_cast<std::weak_ptr<detail::LoopDispatcher>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  });
  *self = dispatcher;
  return dispatcher;
}

// The first turn of the loop: web context, windows, setup hook, then "ready".
void start_on_loop(const std::shared_ptr<AppHandle::Impl>& app) {
  app->web_context = detail::make_web_context(app);
  for (const auto& definition : app->context.windows) {
    auto window = detail::create_window(app, definition);
    std::lock_guard lock(app->windows_mutex);
    app->windows.push_back(std::move(window));
  }
  app->process_view = nullptr;
  if (app->setup) {
    if (auto done = app->setup(AppHandle(app)); !done) {
      fatal(fmt::format("Failed to setup app: {}",
                        fmt::format("error encountered during setup hook: {}", done.error().message())));
    }
  }
  app->deliver_run_event(RunEvent::Ready);
}

gboolean on_quit_signal(gpointer data) {
  if (auto app = detail::from_weak<AppHandle::Impl>(data)) app->request_exit_on_loop(0);
  return G_SOURCE_CONTINUE;
}

guint watch_quit_signal(int signal, const std::shared_ptr<AppHandle::Impl>& app) {
  return g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_quit_signal, new std::weak_ptr<AppHandle::Impl>(app),
                                [](gpointer data) { delete static_cast<std::weak_ptr<AppHandle::Impl>*>(data); });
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
  if (loop) g_main_loop_quit(loop);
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
  // The hotkey and the paste work through X11, and only there can the overlay be placed: in a
  // Wayland session the windows go to XWayland too.
  gdk_set_allowed_backends("x11");
  // The pages are painted on the CPU. The hardware-acceleration setting alone still paints
  // through Skia on OpenGL (llvmpipe without a GPU driver): its compiled shaders and thread
  // arenas grew the web process by ~90 MiB once the overlay had been shown a few times. Without
  // compositing at all the transparent overlay keeps stale pixels where the pill shrinks, so
  // the compositor stays. A value the user set stays. Set before WebKit reads the environment.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(Error("cannot open the display: GTK could not be initialised"));
  }
  ignore_errors_about_gone_windows();
  auto app = std::make_shared<AppHandle::Impl>();
  app->context = std::move(context);
  app->setup = std::move(setup_);
  app->window_event = std::move(window_event_);
  app->invoke = std::move(invoke_);
  app->url_opener = url_opener_;
  app->autostart = autostart_;
  app->dispatcher = make_dispatcher();
  return Application(std::make_shared<Application::Impl>(Application::Impl{std::move(app)}));
}

// ---- application ---------------------------------------------------------------------------

AppHandle Application::handle() const { return AppHandle(impl_->app); }

int Application::run(RunEventHandler on_run_event) {
  auto app = impl_->app;
  if (app->ran) fatal("the event loop of an application runs only once");
  app->ran = true;
  app->on_run_event = std::move(on_run_event);
  app->loop = g_main_loop_new(nullptr, FALSE);
  app->dispatcher->start();

  // The desktop's way of asking a program to end (logout, kill) ends the loop with code 0 and
  // an exit event, like the system's quit message on Windows.
  const guint term_watch = watch_quit_signal(SIGTERM, app);
  const guint int_watch = watch_quit_signal(SIGINT, app);

  (void)app->dispatcher->post([weak = std::weak_ptr<AppHandle::Impl>(app)] {
    auto app = weak.lock();
    if (!app) return;
    start_on_loop(app);
    // An exit asked for before the loop ran.
    if (app->exit_requested.exchange(false)) app->request_exit_on_loop(app->exit_code.load());
  });

  g_main_loop_run(app->loop);

  app->dispatcher->stop();
  g_source_remove(term_watch);
  g_source_remove(int_watch);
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
  if (app->web_context) {
    g_object_unref(app->web_context);
    app->web_context = nullptr;
  }
  if (app->web_settings) {
    g_object_unref(app->web_settings);
    app->web_settings = nullptr;
  }
  std::error_code ignored;
  if (!app->runtime_dir.empty()) std::filesystem::remove_all(app->runtime_dir, ignored);
  // Let the toolkit finish what the destruction queued.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(app->loop);
  app->loop = nullptr;
  return app->exit_code.load();
}

// ---- handle --------------------------------------------------------------------------------

const Context& AppHandle::context() const { return impl_->context; }

Result<void> AppHandle::emit(std::string_view event, std::string json_payload) const {
  Result<void> sent;
  if (!impl_->headless) {
    // Each event a script of its own. One fixed script taking the event as arguments
    // (webkit_web_view_call_async_javascript_function) left the web process no smaller and made
    // more garbage per event (bench/shell/events.sh).
    const std::string script = detail::event_script(event, json_payload);
    sent = detail::call_on_loop(impl_, [&]() -> Result<void> {
      std::vector<std::shared_ptr<Window::Impl>> windows;
      {
        std::lock_guard lock(impl_->windows_mutex);
        windows = impl_->windows;
      }
      for (const auto& window : windows) {
        if (window->view) detail::evaluate(window->view, script);
      }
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
}  // namespace detail

}  // namespace murla::shell
