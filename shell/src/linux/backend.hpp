#pragma once
// The GTK 3 + WebKitGTK backend's shared parts. Every GTK object here is touched on the loop
// thread only; other threads reach it through the dispatcher.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "loop_dispatcher.hpp"
#include "murla/shell/shell.hpp"
#include "task_runner.hpp"

namespace murla::shell {

struct AppHandle::Impl : std::enable_shared_from_this<AppHandle::Impl> {
  Context context;
  SetupHook setup;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  bool url_opener = false;
  bool autostart = false;

  std::shared_ptr<detail::LoopDispatcher> dispatcher;
  detail::TaskRunner tasks{"murla-tasks"};

  std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<Window::Impl>> windows;  // live windows, in creation order

  // Native listeners of events.
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::function<void(const std::string&)> callback;
  };
  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::uint64_t next_listener = 1;
  // No loop, no windows: events reach native listeners only.
  bool headless = false;

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};

  // Loop thread only.
  RunEventHandler on_run_event;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitSettings* web_settings = nullptr;  // shared by every view
  WebKitWebView* process_view = nullptr;   // while the windows are made: the first view
  JSCContext* reply_context = nullptr;
  std::vector<std::shared_ptr<TrayIcon::Impl>> trays;
  std::filesystem::path runtime_dir;  // the tray's icon files; made on first use
  bool ran = false;

  void deliver_run_event(RunEvent event);
  void request_exit_on_loop(int code);
  void remove_window(const Window::Impl* window);
};

struct Window::Impl {
  std::string label;
  WindowDefinition definition;
  std::weak_ptr<AppHandle::Impl> app;
  // Loop thread only; null once the window is destroyed.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GdkRectangle last_configure{0, 0, 0, 0};
  bool configured = false;
  // When the page was last reloaded after its web process ended.
  std::vector<std::chrono::steady_clock::time_point> reloads;
};

struct MenuItem::Impl {
  std::string id;
  std::weak_ptr<AppHandle::Impl> app;
  GtkWidget* widget = nullptr;  // a reference of our own; loop thread only
  ~Impl();
};

struct TrayIcon::Impl {
  std::string id;
  std::weak_ptr<AppHandle::Impl> app;
  MenuHandler on_menu;
  bool menu_on_left_click = true;
  // Loop thread only.
  GtkMenu* menu = nullptr;
  std::vector<std::shared_ptr<MenuItem::Impl>> items;  // kept alive with the menu
  AppIndicator* indicator = nullptr;  // a StatusNotifier item, or
  GtkStatusIcon* status_icon = nullptr;  // an XEmbed icon
  std::filesystem::path icon_file;  // the indicator's current picture
  unsigned icon_serial = 0;
  // Set once while the tray is made, read from any thread after that.
  bool uses_indicator = false;
  bool hosted = false;  // a StatusNotifier watcher or an XEmbed tray manager was there
  std::filesystem::path picture_dir;  // the indicator's picture files
  // The indicator's pictures, written once each (any thread, under the mutex), and the latest
  // picture asked for, so an older one written later is not shown over it.
  std::mutex pictures_mutex;
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> pictures;  // RGBA bytes, file stem
  std::atomic<std::uint64_t> picture_requests{0};
};

namespace detail {

Error window_gone(std::string_view label);

// Whether an XEmbed tray manager owns the system tray selection of the default screen. Loop
// thread.
bool xembed_tray_manager_present();

// Runs `f` on the loop thread and hands back its result.
template <class F>
auto call_on_loop(const std::shared_ptr<AppHandle::Impl>& app, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (!app) return std::unexpected(loop_not_running());
  std::optional<R> out;
  if (auto ran = app->dispatcher->run([&] { out.emplace(f()); }); !ran) return std::unexpected(ran.error());
  return std::move(*out);
}

// Runs `f` with the live GTK window on the loop thread.
template <class F>
auto with_window(const std::shared_ptr<Window::Impl>& impl, F&& f) -> std::invoke_result_t<F&, Window::Impl&> {
  return call_on_loop(impl->app.lock(), [&]() -> std::invoke_result_t<F&, Window::Impl&> {
    if (!impl->window) return std::unexpected(window_gone(impl->label));
    return f(*impl);
  });
}

// A GLib signal connection whose callback finds its object through a weak reference, so a
// signal arriving after the object is gone does nothing. The reference is freed with the
// connection.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& target) {
  return g_signal_connect_data(instance, signal, callback, new std::weak_ptr<T>(target),
                               [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
                               GConnectFlags{});
}
template <class T>
std::shared_ptr<T> from_weak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Web views (web_view_linux.cpp).
WebKitWebContext* make_web_context(const std::shared_ptr<AppHandle::Impl>& app);
WebKitWebView* make_web_view(const std::shared_ptr<AppHandle::Impl>& app, const std::shared_ptr<Window::Impl>& window);
void evaluate(WebKitWebView* view, const std::string& script);

// Windows (window_linux.cpp).
std::shared_ptr<Window::Impl> create_window(const std::shared_ptr<AppHandle::Impl>& app, const WindowDefinition& definition);
void destroy_window(Window::Impl& window);

// Monitors (monitor_linux.cpp).
Monitor monitor_from(GdkMonitor* monitor);
std::vector<Monitor> all_monitors();
std::optional<Monitor> primary();

// Tray (tray_linux.cpp).
void destroy_tray(TrayIcon::Impl& tray);
Result<TrayIcon> create_tray_on_loop(const std::shared_ptr<AppHandle::Impl>& app, TrayDefinition definition);

// The URL opener's page message (url_opener_linux.cpp).
void open_url_from_page(std::string_view url);

}  // namespace detail
}  // namespace murla::shell

namespace murla::shell::detail {

// Images as GdkPixbufs and back (png_codec_linux.cpp). The pixbuf is a new reference.
GdkPixbuf* pixbuf_from(const Image& image);
Image image_from(GdkPixbuf* pixbuf);

}  // namespace murla::shell::detail
