// Windows on GTK: made from their definitions, their events, and the operations on them.
#include <cmath>

#include "linux/backend.hpp"
#include "page_rules.hpp"

namespace murla::shell {
namespace detail {
namespace {

// Hands the event to the program's window-event handler, wrapped with the shared impl, so the
// handler can write back into the event (prevent_close). If the app is gone or has no handler,
// nothing happens and the event keeps its defaults.
void deliver(const std::shared_ptr<Window::Impl>& window, WindowEvent& event) {
  auto app = window->app.lock();
  if (app && app->window_event) app->window_event(Window(window), event);
}

// For events whose outcome is not read back; prevent_close starts false and is ignored.
void deliver(const std::shared_ptr<Window::Impl>& window, WindowEvent::Kind kind) {
  WindowEvent event{kind, false};
  deliver(window, event);
}

// Returning TRUE stops GTK's default handling, which would destroy the window, so the handler's
// prevent_close decides whether the close goes ahead. Without the impl, FALSE lets the window
// close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto window = from_weak<Window::Impl>(data);
  if (!window) return FALSE;
  WindowEvent event{WindowEvent::Kind::CloseRequested, false};
  deliver(window, event);
  return event.prevent_close ? TRUE : FALSE;
}

// The widget and view pointers are cleared before Destroyed is delivered, so a handler of that
// event finds no widget. The early return makes a repeated destroy signal deliver nothing. The
// window leaves the app's list last.
void on_destroy(GtkWidget*, gpointer data) {
  auto window = from_weak<Window::Impl>(data);
  if (!window || !window->window) return;
  window->window = nullptr;
  window->view = nullptr;
  deliver(window, WindowEvent::Kind::Destroyed);
  if (auto app = window->app.lock()) app->remove_window(window.get());
}

// FALSE lets GTK's own focus handling run as well.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto window = from_weak<Window::Impl>(data)) deliver(window, WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto window = from_weak<Window::Impl>(data)) deliver(window, WindowEvent::Kind::Unfocused);
  return FALSE;
}

// Moved and Resized are sent only for the part that changed. The first configure sends both.
// Example: going from 100x50 at (0,0) to 100x60 at (0,0) sends only Resized.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto window = from_weak<Window::Impl>(data);
  if (!window) return FALSE;
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  const GdkRectangle before = window->last_configure;
  const bool first = !window->configured;
  window->last_configure = now;
  window->configured = true;
  if (first || now.x != before.x || now.y != before.y) deliver(window, WindowEvent::Kind::Moved);
  if (first || now.width != before.width || now.height != before.height) deliver(window, WindowEvent::Kind::Resized);
  return FALSE;
}

// Equal minimum and maximum pin the window to one size, in logical pixels.
void set_fixed_size(GtkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Physical to logical pixels, rounded half away from zero. Example: 301 physical at scale 2 gives
// 150.5, which becomes 151.
int logical(double physical, int scale) { return static_cast<int>(std::lround(physical / scale)); }

// Kept at 1 or more, so logical never divides by zero.
int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

// The outer rectangle in logical pixels: the frame once the window manager has framed the
// mapped window, else what the window will ask for.
GdkRectangle outer_rect(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkRectangle rect{0, 0, 0, 0};
  // Frame extents exist only once the window is mapped. Before that, the rectangle is the position
  // and size GTK holds for the window itself, with no frame.
  if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk_window, &rect);
    return rect;
  }
  gtk_window_get_position(window, &rect.x, &rect.y);
  gtk_window_get_size(window, &rect.width, &rect.height);
  return rect;
}

}  // namespace

// The order matters. The impl's fields are set before make_web_view, which reads the label and
// definition and connects to the impl. Signals are connected before the widget is realized and the
// page loaded, and the window is shown last, only if visible.
std::shared_ptr<Window::Impl> create_window(const std::shared_ptr<AppHandle::Impl>& app,
                                            const WindowDefinition& definition) {
  auto impl = std::make_shared<Window::Impl>();
  impl->label = definition.label;
  impl->definition = definition;
  impl->app = app;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  impl->window = window;
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_decorated(window, definition.decorations);
  gtk_window_set_keep_above(window, definition.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, definition.skip_taskbar);
  if (definition.visible_on_all_workspaces) gtk_window_stick(window);
  if (!definition.focus) {
    // Shown without taking the focus from the program that has it.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  // An RGBA visual is used only when the screen offers one. App-paintable keeps GTK from painting
  // an opaque background behind the view, whose own background make_web_view clears.
  if (definition.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  // The definition's sizes are rounded to whole logical pixels and give the inner default size.
  const int width = static_cast<int>(std::lround(definition.width));
  const int height = static_cast<int>(std::lround(definition.height));
  gtk_window_set_default_size(window, width, height);
  if (!definition.resizable) {
    // One size, as geometry hints: GTK's own "not resizable" takes the page's natural size.
    set_fixed_size(window, width, height);
  } else if (definition.min_width || definition.min_height) {
    // Only a minimum is set, and a missing dimension becomes 0.
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(definition.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(definition.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (!app->context.window_icon_png.empty()) {
    // The icon is set only if the PNG decodes to a non-empty image. The pixbuf is released after
    // setting because the window keeps its own reference.
    if (auto icon = Image::from_png(app->context.window_icon_png); icon && icon->width > 0) {
      GdkPixbuf* pixbuf = pixbuf_from(*icon);
      gtk_window_set_icon(window, pixbuf);
      g_object_unref(pixbuf);
    }
  }

  // The window pointer is already in the impl, and the view is stored before any handler can run.
  WebKitWebView* view = make_web_view(app, impl);
  impl->view = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  // Each handler gets a weak reference to the impl, which is why each one returns early when
  // from_weak yields nothing.
  connect_weak(widget, "delete-event", G_CALLBACK(on_delete), impl);
  connect_weak(widget, "destroy", G_CALLBACK(on_destroy), impl);
  connect_weak(widget, "focus-in-event", G_CALLBACK(on_focus_in), impl);
  connect_weak(widget, "focus-out-event", G_CALLBACK(on_focus_out), impl);
  connect_weak(widget, "configure-event", G_CALLBACK(on_configure), impl);

  // Realized now, so a hidden window already has a place, a size and a monitor.
  gtk_widget_realize(widget);
  // The page loads into a realized window, whether or not it is shown.
  webkit_web_view_load_uri(view, page_uri(definition.page).c_str());
  if (definition.visible) gtk_widget_show(widget);
  return impl;
}

// on_destroy then clears the pointers and removes the window. On a window already destroyed this
// does nothing.
void destroy_window(Window::Impl& window) {
  if (window.window) gtk_widget_destroy(GTK_WIDGET(window.window));
}

}  // namespace detail

// ---- operations ----------------------------------------------------------------------------

const std::string& Window::label() const { return impl_->label; }

Result<void> Window::show() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(w.window));
    return {};
  });
}

Result<void> Window::hide() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w.window));
    return {};
  });
}

Result<void> Window::unminimize() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    gtk_window_deiconify(w.window);
    return {};
  });
}

Result<void> Window::minimize() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    gtk_window_iconify(w.window);
    return {};
  });
}

Result<void> Window::set_startup_id(std::string startup_id) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    gtk_window_set_startup_id(w.window, startup_id.c_str());
    return {};
  });
}

Result<void> Window::set_focus() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    // The time of the event being handled (a tray click) lets the window manager see a user's
    // wish; without one GDK uses the last user time it saw.
    gtk_window_present_with_time(w.window, gtk_get_current_event_time());
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<bool> {
    // This reads GTK's shown flag, so a minimized window still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
  });
}

Result<bool> Window::is_minimized() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<bool> {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
    // An unrealized window has no GdkWindow and is reported as not minimized.
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

// gtk_window_close emits delete-event, so on_delete's handler can still cancel this close.
Result<void> Window::close() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<void> {
    gtk_window_close(w.window);
    return {};
  });
}

// Logical pixels are scaled to physical ones, e.g. 400 at scale 2 gives 800. Negative values are
// clamped to 0 before the unsigned cast.
Result<Size> Window::outer_size() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<Size> {
    const GdkRectangle rect = detail::outer_rect(w.window);
    const int scale = detail::scale_of(w.window);
    return Size{static_cast<std::uint32_t>(std::max(0, rect.width * scale)),
                static_cast<std::uint32_t>(std::max(0, rect.height * scale))};
  });
}

// Scaled from logical to physical pixels like outer_size, with the same frame-or-requested
// rectangle.
Result<Position> Window::outer_position() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<Position> {
    const GdkRectangle rect = detail::outer_rect(w.window);
    const int scale = detail::scale_of(w.window);
    return Position{rect.x * scale, rect.y * scale};
  });
}

Result<void> Window::set_position(Position position) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    // With the default north-west gravity the window manager puts the frame's top-left corner
    // at the given point; moving neither activates nor restacks the window.
    const int scale = detail::scale_of(w.window);
    // Physical coordinates are converted to logical, rounded, before GTK moves the window.
    gtk_window_move(w.window, detail::logical(position.x, scale), detail::logical(position.y, scale));
    return {};
  });
}

// The size is the inner size in physical pixels, and each side becomes at least 1 logical pixel,
// e.g. 0 at scale 2 gives 1. A fixed-size window's hints are moved first, since the old equal
// minimum and maximum would hold the window at its previous size.
Result<void> Window::set_size(Size inner) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    const int scale = detail::scale_of(w.window);
    const int width = std::max(1, detail::logical(inner.width, scale));
    const int height = std::max(1, detail::logical(inner.height, scale));
    if (!w.definition.resizable) detail::set_fixed_size(w.window, width, height);
    gtk_window_resize(w.window, width, height);
    return {};
  });
}

// Empty when the window is not realized or GDK finds no monitor for it.
Result<std::optional<Monitor>> Window::current_monitor() const {
  return detail::with_window(impl_, [](Window::Impl& w) -> Result<std::optional<Monitor>> {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gdk_window) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
    if (!monitor) return std::nullopt;
    return detail::monitor_from(monitor);
  });
}

// Fire and forget: no result comes back, and a window without a view succeeds without running
// anything.
Result<void> Window::eval(std::string script) const {
  return detail::with_window(impl_, [&](Window::Impl& w) -> Result<void> {
    if (w.view) detail::evaluate(w.view, script);
    return {};
  });
}

}  // namespace murla::shell
