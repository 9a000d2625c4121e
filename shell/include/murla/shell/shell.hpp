#pragma once
// The desktop framework the program is built on: an event loop on the main thread, windows made
// from definitions, one web view per window serving embedded assets under our own scheme, IPC
// between the pages and the program, events to every page, a state registry, the tray icon and
// its menu, monitors, a small task runner, the URL opener and start at login.
//
// The header is the same on every platform; each platform has one backend (GTK 3 + WebKitGTK on
// Linux, Win32 + WebView2 on Windows).
//
// Threads: every operation on windows, the tray, monitors and events may be called from any
// thread. On the loop thread it runs inline; from another thread it is queued to the loop and the
// caller waits for it. Before the loop runs or after it has ended such a call fails at once with
// `loop_not_running()` instead of waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "murla/core/error.hpp"
#include "murla/core/json.hpp"

namespace murla::shell {

// ---- configuration -------------------------------------------------------------------------

struct WindowDefinition {
  std::string label;
  std::string page = "index.html";  // relative to the embedded assets
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  bool resizable = true;
  bool focus = true;  // takes the keyboard focus when shown
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

// One embedded file: its exact request path ("/index.html") and its Brotli-compressed bytes.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed size
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::span<const Asset> assets;
  std::span<const std::uint8_t> window_icon_png;  // empty: no icon
};

// The scheme the embedded pages are served under ("murla://localhost/index.html").
inline constexpr std::string_view ASSET_SCHEME = "murla";

// Content type for an asset path by its extension; modules are "text/javascript".
std::string_view content_type_for(std::string_view path);

// The decompressed bytes of `path` in `assets`, or nothing when there is no such entry or it
// does not decompress to its recorded size.
std::optional<std::string> asset_bytes(std::span<const Asset> assets, std::string_view path);

// ---- geometry ------------------------------------------------------------------------------

struct Monitor {
  std::int32_t x = 0;  // physical pixels of the virtual screen
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  std::string name;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// ---- images --------------------------------------------------------------------------------

// A decoded RGBA image.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  static Result<Image> from_png(std::span<const std::uint8_t> png);
};

// ---- errors of the framework ---------------------------------------------------------------

Error loop_not_running();
Error unknown_command(std::string_view command);
Error invalid_argument(std::string_view command, std::string_view argument, std::string_view message);
Error state_not_registered(std::string_view command);

class AppHandle;

// ---- windows -------------------------------------------------------------------------------

class Window {
public:
  struct Impl;
  Window() = default;
  explicit Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;

  // Shows the window; one defined without focus is shown without activating it.
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  // The launcher's startup id of a start that asked for this window (on X11 its time stamp lets
  // the window manager give the window the focus, and the launcher's busy cursor ends); nothing
  // to do elsewhere.
  Result<void> set_startup_id(std::string startup_id) const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<void> minimize() const;
  // Asks to close the window as the user would; the close-request handler may prevent it.
  Result<void> close() const;

  // The whole window rectangle, frame included, in physical pixels.
  Result<Size> outer_size() const;
  Result<Position> outer_position() const;
  // Moves the outer rectangle's top-left corner without activating, resizing or restacking.
  Result<void> set_position(Position position) const;
  Result<void> set_size(Size inner) const;
  // The monitor holding the largest share of the window, else the nearest one.
  Result<std::optional<Monitor>> current_monitor() const;

  // Runs `script` in the window's page; nothing waits for its result.
  Result<void> eval(std::string script) const;

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
  Kind kind = Kind::CloseRequested;
  // CloseRequested: set to keep the window.
  bool prevent_close = false;
};

// ---- IPC -----------------------------------------------------------------------------------

// A request from a page. Answer it once, from any thread; a request dropped unanswered is
// answered with an error.
class Invoke {
public:
  struct Impl;
  explicit Invoke(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& command() const;
  const std::string& window_label() const;
  const json::Value& args() const;

  // The argument `name`, or the framework's invalid-argument error when it is missing.
  Result<const json::Value*> arg(std::string_view name) const;

  void resolve(const json::Value& value) const;
  // Sends already serialized JSON.
  void resolve_raw(std::string json_text) const;
  void reject(std::string message) const;

  AppHandle app() const;

private:
  std::shared_ptr<Impl> impl_;
};

// Returns false when the command is not one of the handler's: the framework answers it with
// `unknown_command`.
using InvokeHandler = std::function<bool(const Invoke&)>;

// ---- tray ----------------------------------------------------------------------------------

class MenuItem {
public:
  struct Impl;
  MenuItem() = default;
  explicit MenuItem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& id() const;
  Result<void> set_text(std::string text) const;
  Result<void> set_enabled(bool enabled) const;
  // What the menu shows now.
  Result<std::string> text() const;
  Result<bool> enabled() const;

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

struct Separator {};
using MenuEntry = std::variant<MenuItem, Separator>;

class TrayIcon {
public:
  struct Impl;
  TrayIcon() = default;
  explicit TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& id() const;
  Result<void> set_image(const Image& image) const;
  Result<void> set_tooltip(std::string tooltip) const;
  // What the icon shows now.
  Result<std::string> tooltip() const;
  Result<Image> image() const;
  // The menu's entries top to bottom: an item's id, or "" for a separator.
  Result<std::vector<std::string>> menu_ids() const;
  // Opens the menu as a click on the icon would (left or right button).
  Result<void> click(bool left_button) const;
  // Whether the menu is open.
  Result<bool> menu_open() const;
  // Whether the desktop had a host for the icon when it was made (on Linux a StatusNotifier
  // watcher or an XEmbed tray manager); without one the icon is seen nowhere.
  Result<bool> hosted() const;

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

using MenuHandler = std::function<void(const AppHandle&, const std::string& item_id)>;

struct TrayDefinition {
  std::string id;
  Image image;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  MenuHandler on_menu;
};

// ---- the application -----------------------------------------------------------------------

enum class RunEvent { Ready, ExitRequested, Exit };

class AppHandle {
public:
  struct Impl;
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const Context& context() const;

  // Sends `event` with a serialized JSON payload to every window's page.
  Result<void> emit(std::string_view event, std::string json_payload) const;

  // Native listeners: called with the payload on the emitting thread, after the pages were sent
  // the event. Returns an id for unlisten.
  std::uint64_t listen(std::string event, std::function<void(const std::string& payload)> callback) const;
  void unlisten(std::uint64_t id) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> monitors() const;

  Result<MenuItem> create_menu_item(std::string id, std::string text, bool enabled) const;
  Result<TrayIcon> create_tray(TrayDefinition definition) const;

  // Ends the event loop with `code` once the current loop turn is done.
  void exit(int code) const;

  // Runs `fn` on the loop thread and waits for it (inline on the loop thread).
  Result<void> run_on_loop(std::function<void()> fn) const;
  // Queues `fn` to the loop without waiting.
  Result<void> post_to_loop(std::function<void()> fn) const;
  bool on_loop_thread() const;

  // Runs `fn` on the asynchronous task runner; never waits.
  void spawn_task(std::function<void()> fn) const;

  // The state registry, keyed by type. A type is registered once: a later value of the same
  // type is ignored and the first stays.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
  void manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<Impl> impl_;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

class Application {
public:
  struct Impl;
  explicit Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  AppHandle handle() const;
  // Runs the event loop on the calling thread until an exit is requested; returns its code.
  // The windows are made (hidden unless defined visible), then the setup hook runs once on the
  // loop thread; an error from it ends the process with "Failed to setup app: ...".
  int run(RunEventHandler on_run_event);

private:
  std::shared_ptr<Impl> impl_;
};

class Builder {
public:
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Plugins: the URL opener's link-click script in every page, start at login (never switched
  // on by the program).
  Builder& url_opener();
  Builder& autostart();
  Result<Application> build(Context context);

private:
  SetupHook setup_;
  WindowEventHandler window_event_;
  InvokeHandler invoke_;
  bool url_opener_ = false;
  bool autostart_ = false;
};

// An application without event loop or windows: events reach native listeners only, window and
// tray operations fail, tasks run. For running the runtime's logic where there is no display.
AppHandle headless_app(Context context);

// ---- plugins -------------------------------------------------------------------------------

// Opens an http, https, mailto or tel address with the desktop's default handler; any other
// scheme is refused.
Result<void> open_url(std::string_view url);

// Start at login: an XDG autostart entry on Linux, the per-user Run key on Windows.
namespace autostart {
Result<void> enable(const Context& context);
Result<void> disable(const Context& context);
Result<bool> is_enabled(const Context& context);
}  // namespace autostart

}  // namespace murla::shell
