#pragma once
// The Win32 + WebView2 backend's shared parts. Every window, menu, icon and web view here is
// touched on the loop thread only; other threads reach them through the dispatcher, whose wake-up
// is a message to a message-only window of the loop thread.

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "loop_dispatcher.hpp"
#include "murla/shell/shell.hpp"
#include "task_runner.hpp"

namespace murla::shell {

namespace detail {
struct WebViewHost;
struct WebViewSlot;
}  // namespace detail

// Private window messages of the backend.
inline constexpr UINT WM_MURLA_WAKE = WM_APP + 1;  // the dispatcher has work
inline constexpr UINT WM_MURLA_TRAY = WM_APP + 2;  // a notification-area icon's callback
inline constexpr UINT WM_MURLA_HAND_BACK = WM_APP + 3;  // a window that never takes the focus got it

struct AppHandle::Impl : std::enable_shared_from_this<AppHandle::Impl> {
  Context context;
  SetupHook setup;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  bool url_opener = false;
  bool autostart = false;

  std::shared_ptr<detail::LoopDispatcher> dispatcher;
  detail::TaskRunner tasks{"murla-tasks"};
  // Where the dispatcher's wake-up goes; set on the loop thread before the loop takes work.
  std::atomic<HWND> wake_window{nullptr};

  std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<Window::Impl>> windows;  // live windows, in creation order

  struct Listener {
    std::uint64_t id;
    std::string event;
    std::function<void(const std::string&)> callback;
  };
  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::uint64_t next_listener = 1;
  bool headless = false;

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};

  // Loop thread only.
  RunEventHandler on_run_event;
  HWND tray_window = nullptr;  // hidden top-level window: tray callbacks and the menu's owner
  UINT taskbar_created = 0;    // the message Explorer broadcasts when it (re)starts
  std::vector<std::shared_ptr<TrayIcon::Impl>> trays;
  UINT next_tray_id = 1;
  UINT next_command_id = 1000;
  std::unique_ptr<detail::WebViewHost> web;
  bool ran = false;
  bool com_initialized = false;

  Impl();
  ~Impl();

  void deliver_run_event(RunEvent event);
  void request_exit_on_loop(int code);
  void remove_window(const Window::Impl* window);
};

struct Window::Impl {
  std::string label;
  WindowDefinition definition;
  std::weak_ptr<AppHandle::Impl> app;
  // Loop thread only; null once the window is destroyed.
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  HWND hand_back = nullptr;  // a window that never takes the focus: the foreground when it was shown
  std::unique_ptr<detail::WebViewSlot> web;
  Impl();
  ~Impl();
};

struct MenuItem::Impl {
  std::string id;
  std::weak_ptr<AppHandle::Impl> app;
  UINT command = 0;
  // Loop thread only.
  std::string text;
  bool enabled = true;
  HMENU menu = nullptr;  // the menu the item was put into; null until then
};

struct TrayIcon::Impl {
  std::string id;
  std::weak_ptr<AppHandle::Impl> app;
  MenuHandler on_menu;
  bool menu_on_left_click = true;
  UINT uid = 0;
  // Loop thread only.
  HMENU menu = nullptr;
  std::vector<std::shared_ptr<MenuItem::Impl>> items;
  HICON icon = nullptr;
  std::wstring tooltip;  // as the notification area holds it (at most 127 UTF-16 units)
  bool added = false;
  bool version4 = false;  // the shell speaks NOTIFYICON_VERSION_4 to us
  bool menu_open = false;
  bool gone = false;
};

namespace detail {

Error window_gone(std::string_view label);

// Runs `f` on the loop thread and hands back its result.
template <class F>
auto call_on_loop(const std::shared_ptr<AppHandle::Impl>& app, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (!app) return std::unexpected(loop_not_running());
  std::optional<R> out;
  if (auto ran = app->dispatcher->run([&] { out.emplace(f()); }); !ran) return std::unexpected(ran.error());
  return std::move(*out);
}

// Runs `f` with the live window on the loop thread.
template <class F>
auto with_window(const std::shared_ptr<Window::Impl>& impl, F&& f) -> std::invoke_result_t<F&, Window::Impl&> {
  return call_on_loop(impl->app.lock(), [&]() -> std::invoke_result_t<F&, Window::Impl&> {
    if (!impl->hwnd) return std::unexpected(window_gone(impl->label));
    return f(*impl);
  });
}

// A Win32 failure as an error: "<what>: <system message> (os error N)".
Error last_error(std::string_view what);

// Windows (window_win32.cpp).
Result<std::shared_ptr<Window::Impl>> create_window(const std::shared_ptr<AppHandle::Impl>& app,
                                                    const WindowDefinition& definition);
void destroy_window(Window::Impl& window);
// Gives every window below `root` (the web view's, of any process) WS_EX_NOACTIVATE.
void refuse_activation(HWND root);

// Monitors (monitor_win32.cpp).
std::optional<Monitor> monitor_from(HMONITOR monitor);
std::vector<Monitor> all_monitors();
std::optional<Monitor> primary();
double scale_for(HMONITOR monitor);

// Icons (icon_win32.cpp): an HICON drawn from RGBA, and the pixels of one read back.
Result<HICON> icon_from(const Image& image);
Result<Image> image_from(HICON icon);

// Tray (tray_win32.cpp).
Result<TrayIcon> create_tray_on_loop(const std::shared_ptr<AppHandle::Impl>& app, TrayDefinition definition);
void destroy_tray(TrayIcon::Impl& tray);
// The tray window's procedure hands its callbacks here.
bool handle_tray_message(AppHandle::Impl& app, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Web views (web_view_win32.cpp).
// Sets up `app.web`; the environment is made asynchronously.
void start_web_views(const std::shared_ptr<AppHandle::Impl>& app);
void attach_web_view(AppHandle::Impl& app, const std::shared_ptr<Window::Impl>& window);
void resize_web_view(Window::Impl& window);
void move_web_view(Window::Impl& window);
// Tells the web view whether its window is shown (visible and not minimised).
void sync_web_view_visibility(Window::Impl& window);
void focus_web_view(Window::Impl& window);
void evaluate(Window::Impl& window, const std::string& script);
void close_web_view(Window::Impl& window);
void stop_web_views(AppHandle::Impl& app);

// The URL opener's page message (url_opener_win32.cpp).
void open_url_from_page(std::string_view url);

}  // namespace detail
}  // namespace murla::shell
