// Windows on Win32: made from their definitions, their messages, and the operations on them.

#include <cmath>
#include <utility>

#include "murla/core/windows/utf16.hpp"
#include "windows/backend.hpp"
#include <dwmapi.h>

namespace murla::shell {
namespace detail {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"MurlaWindow";

Window::Impl* window_of(HWND hwnd) { return reinterpret_cast<Window::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// The live shared reference of a window, found by its raw pointer in the application's list.
std::shared_ptr<Window::Impl> shared_of(Window::Impl* raw) {
  auto app = raw ? raw->app.lock() : nullptr;
  if (!app) return nullptr;
  std::lock_guard lock(app->windows_mutex);
  for (const auto& w : app->windows) {
    if (w.get() == raw) return w;
  }
  return nullptr;
}

void deliver(Window::Impl* raw, WindowEvent& event) {
  auto window = shared_of(raw);
  auto app = raw->app.lock();
  if (window && app && app->window_event) app->window_event(Window(window), event);
}

void deliver(Window::Impl* raw, WindowEvent::Kind kind) {
  WindowEvent event{kind, false};
  deliver(raw, event);
}

DWORD style_for(const WindowDefinition& d) {
  if (!d.decorations) return WS_POPUP | WS_CLIPCHILDREN;
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  if (!d.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

DWORD ex_style_for(const WindowDefinition& d) {
  DWORD ex = 0;
  if (d.always_on_top) ex |= WS_EX_TOPMOST;
  // A tool window has no taskbar button and no place in Alt+Tab.
  if (d.skip_taskbar) ex |= WS_EX_TOOLWINDOW;
  // Neither showing nor clicking it takes the focus from the program that has it.
  if (!d.focus) ex |= WS_EX_NOACTIVATE;
  if (d.transparent) ex |= WS_EX_LAYERED;
  return ex;
}

UINT dpi_of(HWND hwnd) {
  const UINT dpi = GetDpiForWindow(hwnd);
  return dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi;
}

int physical(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI));
}

// The outer size that gives a client area of `width` x `height` physical pixels.
SIZE outer_for_client(HWND hwnd, int width, int height, UINT dpi) {
  RECT rect{0, 0, width, height};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  AdjustWindowRectExForDpi(&rect, style, FALSE, ex, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

void fit_to_definition(Window::Impl& w) {
  const UINT dpi = dpi_of(w.hwnd);
  const SIZE outer =
      outer_for_client(w.hwnd, physical(w.definition.width, dpi), physical(w.definition.height, dpi), dpi);
  SetWindowPos(w.hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool in_tree(HWND root, HWND hwnd) { return hwnd == root || IsChild(root, hwnd); }

// A window that never takes the focus was activated anyway (a click that a web view's own window
// took for itself, or the runtime activating its host): the foreground goes back to the window
// that had it, the one the activation names or else the one in front when this window was shown.
// Posted from the activation, so the system finishes it first; posted messages come before
// input, so no key or paste reaches this window in between.
void hand_back_foreground(Window::Impl& w, HWND deactivated) {
  if (!in_tree(w.hwnd, GetForegroundWindow())) return;
  for (HWND target : {deactivated, w.hand_back}) {
    if (target && IsWindow(target) && !in_tree(w.hwnd, target)) {
      SetForegroundWindow(target);
      return;
    }
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  Window::Impl* w = window_of(hwnd);
  if (!w || w->hwnd != hwnd) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETMINMAXINFO: {
      if (w->definition.min_width || w->definition.min_height) {
        const UINT dpi = dpi_of(hwnd);
        const SIZE min = outer_for_client(hwnd, physical(w->definition.min_width.value_or(0), dpi),
                                          physical(w->definition.min_height.value_or(0), dpi), dpi);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        if (w->definition.min_width) info->ptMinTrackSize.x = min.cx;
        if (w->definition.min_height) info->ptMinTrackSize.y = min.cy;
      }
      return 0;
    }
    case WM_MOUSEACTIVATE:
      if (!w->definition.focus) return MA_NOACTIVATE;
      break;
    case WM_CLOSE: {
      WindowEvent event{WindowEvent::Kind::CloseRequested, false};
      deliver(w, event);
      if (!event.prevent_close) DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY: {
      // Later messages (WM_NCDESTROY) must not find the window record, which may go with it.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      auto keep = shared_of(w);
      close_web_view(*w);
      w->hwnd = nullptr;
      if (w->icon) DestroyIcon(std::exchange(w->icon, nullptr));
      deliver(w, WindowEvent::Kind::Destroyed);
      if (auto app = w->app.lock()) app->remove_window(w);
      return 0;
    }
    case WM_SHOWWINDOW:
      if (wparam && !w->definition.focus) {
        HWND foreground = GetForegroundWindow();
        if (foreground && !in_tree(hwnd, foreground)) w->hand_back = foreground;
      }
      break;
    case WM_MURLA_HAND_BACK:
      hand_back_foreground(*w, reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_WINDOWPOSCHANGED: {
      // Shown, hidden, minimised or restored: the web view follows once the change is made.
      const LRESULT result = DefWindowProcW(hwnd, message, wparam, lparam);
      if (window_of(hwnd) == w) sync_web_view_visibility(*w);
      return result;
    }
    case WM_ACTIVATE:
      if (!w->definition.focus && LOWORD(wparam) != WA_INACTIVE) {
        PostMessageW(hwnd, WM_MURLA_HAND_BACK, 0, lparam);
        return 0;
      }
      deliver(w, LOWORD(wparam) == WA_INACTIVE ? WindowEvent::Kind::Unfocused : WindowEvent::Kind::Focused);
      if (LOWORD(wparam) != WA_INACTIVE) focus_web_view(*w);
      break;
    case WM_SIZE:
      resize_web_view(*w);
      deliver(w, WindowEvent::Kind::Resized);
      break;
    case WM_MOVE:
      move_web_view(*w);
      deliver(w, WindowEvent::Kind::Moved);
      break;
    case WM_DPICHANGED: {
      // Per-monitor awareness: take the size the system suggests for the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND:
      // A transparent window paints nothing of its own under its page.
      if (w->definition.transparent) return 1;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_window_class() {
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.style = CS_HREDRAW | CS_VREDRAW;
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    cls.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&cls) != 0;
  }();
  (void)registered;
}

void make_see_through(HWND hwnd) {
  // Fully opaque as a layered window; the page's own transparent pixels show what lies behind
  // through the compositor, which the blur-behind with an empty region switches on.
  SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  DWM_BLURBEHIND blur{};
  blur.dwFlags = DWM_BB_ENABLE | DWM_BB_BLURREGION;
  blur.fEnable = TRUE;
  blur.hRgnBlur = CreateRectRgn(0, 0, -1, -1);
  DwmEnableBlurBehindWindow(hwnd, &blur);
  if (blur.hRgnBlur) DeleteObject(blur.hRgnBlur);
}

}  // namespace

Result<std::shared_ptr<Window::Impl>> create_window(const std::shared_ptr<AppHandle::Impl>& app,
                                                    const WindowDefinition& definition) {
  register_window_class();
  auto impl = std::make_shared<Window::Impl>();
  impl->label = definition.label;
  impl->definition = definition;
  impl->app = app;

  const std::wstring title = windows::to_utf16(definition.title);
  // Created at the default place with a provisional size; the size follows from the definition
  // once the window knows the scale of the monitor it is on.
  HWND hwnd = CreateWindowExW(ex_style_for(definition), WINDOW_CLASS, title.c_str(), style_for(definition),
                              CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, GetModuleHandleW(nullptr),
                              impl.get());
  if (!hwnd) return std::unexpected(last_error("cannot make the window"));
  impl->hwnd = hwnd;
  fit_to_definition(*impl);
  if (definition.transparent) make_see_through(hwnd);
  if (!app->context.window_icon_png.empty()) {
    if (auto image = Image::from_png(app->context.window_icon_png)) {
      if (auto icon = icon_from(*image)) {
        impl->icon = *icon;
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(impl->icon));
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(impl->icon));
      }
    }
  }
  if (definition.visible) ShowWindow(hwnd, definition.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
  return impl;
}

void destroy_window(Window::Impl& window) {
  if (window.hwnd) DestroyWindow(window.hwnd);
}

void refuse_activation(HWND root) {
  EnumChildWindows(
      root,
      [](HWND child, LPARAM) -> BOOL {
        const LONG_PTR ex = GetWindowLongPtrW(child, GWL_EXSTYLE);
        if (!(ex & WS_EX_NOACTIVATE)) SetWindowLongPtrW(child, GWL_EXSTYLE, ex | WS_EX_NOACTIVATE);
        return TRUE;
      },
      0);
}

}  // namespace detail

// ---- operations ----------------------------------------------------------------------------

const std::string& Window::label() const { return impl_->label; }

Result<void> Window::show() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    ShowWindow(w.hwnd, w.definition.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    return {};
  });
}

Result<void> Window::hide() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    ShowWindow(w.hwnd, SW_HIDE);
    return {};
  });
}

Result<void> Window::unminimize() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    if (IsIconic(w.hwnd)) ShowWindow(w.hwnd, w.definition.focus ? SW_RESTORE : SW_SHOWNOACTIVATE);
    return {};
  });
}

Result<void> Window::minimize() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    ShowWindow(w.hwnd, SW_MINIMIZE);
    return {};
  });
}

Result<void> Window::set_startup_id(std::string) const {
  // The foreground is granted by the asking start itself (AllowSetForegroundWindow).
  return {};
}

Result<void> Window::set_focus() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    // Windows lets a program take the foreground while the user works with it (a tray menu
    // choice); at other times the taskbar button flashes instead.
    if (!SetForegroundWindow(w.hwnd)) return std::unexpected(detail::last_error("cannot focus the window"));
    detail::focus_web_view(w);
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<bool> { return IsWindowVisible(w.hwnd) != FALSE; });
}

Result<bool> Window::is_minimized() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<bool> { return IsIconic(w.hwnd) != FALSE; });
}

Result<void> Window::close() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    // As the close button does: the request arrives through the loop, where the handler sees it.
    if (!PostMessageW(w.hwnd, WM_CLOSE, 0, 0)) return std::unexpected(detail::last_error("cannot close the window"));
    return {};
  });
}

Result<Size> Window::outer_size() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<Size> {
    RECT rect{};
    if (!GetWindowRect(w.hwnd, &rect)) return std::unexpected(detail::last_error("cannot read the window's size"));
    return Size{static_cast<std::uint32_t>(std::max<LONG>(0, rect.right - rect.left)),
                static_cast<std::uint32_t>(std::max<LONG>(0, rect.bottom - rect.top))};
  });
}

Result<Position> Window::outer_position() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<Position> {
    RECT rect{};
    if (!GetWindowRect(w.hwnd, &rect)) return std::unexpected(detail::last_error("cannot read the window's place"));
    return Position{rect.left, rect.top};
  });
}

Result<void> Window::set_position(Position position) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    if (!SetWindowPos(w.hwnd, nullptr, position.x, position.y, 0, 0,
                      SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE)) {
      return std::unexpected(detail::last_error("cannot move the window"));
    }
    return {};
  });
}

Result<void> Window::set_size(Size inner) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    const SIZE outer = detail::outer_for_client(w.hwnd, static_cast<int>(std::max<std::uint32_t>(1, inner.width)),
                                                static_cast<int>(std::max<std::uint32_t>(1, inner.height)),
                                                detail::dpi_of(w.hwnd));
    if (!SetWindowPos(w.hwnd, nullptr, 0, 0, outer.cx, outer.cy,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE)) {
      return std::unexpected(detail::last_error("cannot size the window"));
    }
    return {};
  });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<std::optional<Monitor>> {
    return detail::monitor_from(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONEAREST));
  });
}

Result<void> Window::eval(std::string script) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    detail::evaluate(w, script);
    return {};
  });
}

}  // namespace murla::shell
