// The tray icon: a StatusNotifier item (AyatanaAppIndicator) when the desktop runs a
// StatusNotifier watcher, else an XEmbed icon (GtkStatusIcon). Both show the same GtkMenu.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "linux/backend.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "png_codec.hpp"

namespace murla::shell {

// The key under which each item's widget stores a copy of its id. on_item_activate and
// TrayIcon::menu_ids read it back.
constexpr const char* MENU_ID_KEY = "murla-menu-id";

namespace detail {
namespace {

auto logger() { return log::get("murla_shell::tray"); }

// Whether the session bus has a StatusNotifier watcher. Without a configured session bus the
// answer is no: asking would start one.
bool status_notifier_watcher_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Asks the bus daemon whether any process owns the watcher's name. The call blocks for up to
  // 1000 ms, and a failure or timeout counts as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Made once per app and cached in app.runtime_dir, so every tray shares one folder. mkdtemp
// replaces the six X's of "<runtime dir>/<identifier>-tray-XXXXXX" in place, which is why the
// pattern's own buffer is passed.
Result<std::filesystem::path> runtime_dir(AppHandle::Impl& app) {
  if (!app.runtime_dir.empty()) return app.runtime_dir;
  std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) /
                         fmt::format("{}-tray-XXXXXX", app.context.identifier.empty() ? "murla" : app.context.identifier))
                            .string();
  std::error_code ec;
  // The error is not checked here. If the parent is missing, mkdtemp fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(pattern).parent_path(), ec);
  if (!mkdtemp(pattern.data())) {
    return std::unexpected(io_error(std::error_code(errno, std::generic_category()))
                               .context("cannot make a folder for the tray icon's pictures"));
  }
  // The folder is cached only on success, so a failed attempt is tried again on the next call.
  app.runtime_dir = pattern;
  return app.runtime_dir;
}

// The file stem of a picture written before, if any.
std::optional<std::string> known_picture(TrayIcon::Impl& tray, const Image& image) {
  std::lock_guard lock(tray.pictures_mutex);
  // Linear scan comparing RGBA bytes, done under the mutex because write_picture can run on other
  // threads.
  for (const auto& [rgba, stem] : tray.pictures) {
    if (rgba == image.rgba) return stem;
  }
  return std::nullopt;
}

// The indicator takes its picture from a file; each distinct picture is written once, under a
// name of its own, so the desktop never shows a cached old one. The files live only while the
// program runs, so nothing is flushed to disk. Any thread; the status changes call this off the
// loop thread.
Result<std::string> write_picture(TrayIcon::Impl& tray, const Image& image) {
  // The lookup and the PNG encoding run outside the lock, so slow encoding does not block other
  // threads' lookups.
  if (auto stem = known_picture(tray, image)) return *stem;
  auto png = encode_png(image);
  if (!png) return std::unexpected(png.error());
  std::lock_guard lock(tray.pictures_mutex);
  // icon_serial is only changed here, under the mutex. Example: a tray "main" whose serial is 2
  // writes "main-3"; an empty id gives "tray-3".
  const std::string stem = fmt::format("{}-{}", tray.id.empty() ? "tray" : tray.id, ++tray.icon_serial);
  const auto file = tray.picture_dir / (stem + ".png");
  const auto part = tray.picture_dir / (stem + ".part");
  {
    // The picture goes to a ".part" file first and is then renamed into place.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    out.close();
    // The stream state is checked after close, so a failed write and a failed flush are both
    // caught. The partial file is then removed.
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
      return std::unexpected(Error("cannot write the tray icon's picture"));
    }
  }
  std::error_code ec;
  // Renamed into place whole, so the desktop never reads half a picture.
  std::filesystem::rename(part, file, ec);
  if (ec) return std::unexpected(io_error(ec).context("cannot write the tray icon's picture"));
  // A picture is recorded only after its rename succeeds, so known_picture never returns a stem
  // whose file is missing.
  tray.pictures.emplace_back(image.rgba, stem);
  return stem;
}

// Loop thread. Shows a written picture unless a newer one was asked for meanwhile.
void show_picture(TrayIcon::Impl& tray, const std::string& stem, std::uint64_t request) {
  // Does nothing for an XEmbed or destroyed tray, or when a later set_image has taken a newer
  // request number.
  if (!tray.indicator || request != tray.picture_requests.load()) return;
  // The theme path points the indicator at the picture folder, so the stem works as an icon name.
  // The title is passed as the icon's description.
  app_indicator_set_icon_theme_path(tray.indicator, tray.picture_dir.c_str());
  app_indicator_set_icon_full(tray.indicator, stem.c_str(), app_indicator_get_title(tray.indicator));
  // Remembered so TrayIcon::image can read back the picture shown.
  tray.icon_file = tray.picture_dir / (stem + ".png");
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_status_menu(TrayIcon::Impl& tray, guint button, guint32 time) {
  // gtk_status_icon_position_menu places the menu next to the status icon.
  gtk_menu_popup(tray.menu, nullptr, nullptr, gtk_status_icon_position_menu, tray.status_icon, button, time);
}

void on_status_activate(GtkStatusIcon*, gpointer data) {
  auto tray = from_weak<TrayIcon::Impl>(data);
  // Button 0: the menu stays open when the button that opened it comes up over the icon.
  if (tray && tray->menu_on_left_click) popup_status_menu(*tray, 0, gtk_get_current_event_time());
}

// The button and time come from the signal and are passed through to the popup.
void on_status_popup(GtkStatusIcon*, guint button, guint time, gpointer data) {
  if (auto tray = from_weak<TrayIcon::Impl>(data)) popup_status_menu(*tray, button, time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // The weak lookup fails once the tray is gone, and then the click does nothing.
  auto tray = from_weak<TrayIcon::Impl>(data);
  if (!tray) return;
  // A StatusNotifier host can report a click on an item that is disabled at that moment.
  if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) return;
  // on_menu is called with a fresh AppHandle, and only when a handler is set, the app is still
  // alive and the widget carries an id.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), MENU_ID_KEY));
  auto app = tray->app.lock();
  if (tray->on_menu && app && id) tray->on_menu(AppHandle(app), id);
}

}  // namespace

// Checks the image and every item before making any GTK object, so a rejected definition leaves
// nothing to clean up. It then builds the menu and picks the backend once. A watcher that appears
// later does not switch this tray.
Result<TrayIcon> create_tray_on_loop(const std::shared_ptr<AppHandle::Impl>& app, TrayDefinition definition) {
  if (definition.image.width == 0 || definition.image.height == 0 ||
      definition.image.rgba.size() != std::size_t{definition.image.width} * definition.image.height * 4) {
    return std::unexpected(Error("cannot build the tray icon: its image is empty or does not match its size"));
  }
  auto tray = std::make_shared<TrayIcon::Impl>();
  tray->id = definition.id;
  tray->app = app;
  tray->on_menu = std::move(definition.on_menu);
  tray->menu_on_left_click = definition.menu_on_left_click;

  for (const auto& entry : definition.menu) {
    // Entries that are not menu items (separators) need no check.
    const auto* item = std::get_if<MenuItem>(&entry);
    if (!item) continue;
    if (!*item || !item->impl()->widget) {
      return std::unexpected(Error("cannot build the tray menu: an item was never made"));
    }
    // A GTK widget can have only one parent, so an item can belong to a single tray menu.
    if (gtk_widget_get_parent(item->impl()->widget)) {
      return std::unexpected(Error(fmt::format("cannot build the tray menu: item {} is in a menu already", item->id())));
    }
  }
  tray->menu = GTK_MENU(gtk_menu_new());
  // Takes the floating reference so the tray owns the menu. destroy_tray drops it.
  g_object_ref_sink(tray->menu);
  for (const auto& entry : definition.menu) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      widget = item->impl()->widget;
      tray->items.push_back(item->impl());
      // The handler holds only a weak reference, so the item's widget does not keep the tray
      // alive.
      connect_weak(widget, "activate", G_CALLBACK(on_item_activate), tray);
    } else {
      // A new separator for each one asked for. The menu takes it over when it is appended.
      widget = gtk_separator_menu_item_new();
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }

  if (status_notifier_watcher_present()) {
    // Example: an empty identifier and tray id "main" give "murla-main".
    const std::string indicator_id =
        fmt::format("{}-{}", app->context.identifier.empty() ? "murla" : app->context.identifier, tray->id);
    // Starts with no icon name. show_picture below sets the first picture.
    tray->indicator = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray->indicator, definition.tooltip.c_str());
    // Both flags are set before the steps that can fail, so an early destroy_tray still finds the
    // indicator.
    tray->uses_indicator = true;
    tray->hosted = true;
    auto dir = runtime_dir(*app);
    if (!dir) {
      // Releases the indicator and menu made so far. A failed tray is never added to app->trays.
      destroy_tray(*tray);
      return std::unexpected(dir.error().context("cannot build the tray icon"));
    }
    tray->picture_dir = *dir;
    auto picture = write_picture(*tray, definition.image);
    if (!picture) {
      destroy_tray(*tray);
      return std::unexpected(picture.error().context("cannot build the tray icon"));
    }
    // Passes the current request count so show_picture's staleness check lets this first picture
    // through.
    show_picture(*tray, *picture, tray->picture_requests.load());
    app_indicator_set_menu(tray->indicator, tray->menu);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    logger()->debug("tray icon {} shown as a StatusNotifier item", tray->id);
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = pixbuf_from(definition.image);
    // The status icon holds its own reference to the pixbuf, so ours is dropped right away.
    tray->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_title(tray->status_icon, app->context.product_name.c_str());
    gtk_status_icon_set_tooltip_text(tray->status_icon, definition.tooltip.c_str());
    connect_weak(tray->status_icon, "activate", G_CALLBACK(on_status_activate), tray);
    connect_weak(tray->status_icon, "popup-menu", G_CALLBACK(on_status_popup), tray);
    gtk_status_icon_set_visible(tray->status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Without a tray manager nothing embeds the icon (a desktop without a tray host).
    tray->hosted = xembed_tray_manager_present();
    logger()->debug("tray icon {} shown as an XEmbed icon", tray->id);
  }
  // The app keeps every tray it makes in app->trays.
  app->trays.push_back(tray);
  return TrayIcon(tray);
}

// Releases each part and nulls its pointer, so with_tray then reports the tray gone and a second
// call has nothing left to release. The indicator goes passive first, which hides it before the
// last reference is dropped.
void destroy_tray(TrayIcon::Impl& tray) {
  if (tray.indicator) {
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray.indicator);
    tray.indicator = nullptr;
  }
  if (tray.status_icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(tray.status_icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(tray.status_icon);
    tray.status_icon = nullptr;
  }
  if (tray.menu) {
    // Destroying the menu takes the items out of it. Item widgets keep their own references, then
    // the tray's reference to the menu is dropped.
    gtk_widget_destroy(GTK_WIDGET(tray.menu));
    g_object_unref(tray.menu);
    tray.menu = nullptr;
  }
  std::error_code ec;
  std::lock_guard lock(tray.pictures_mutex);
  // Removes each picture file written for this tray and ignores errors. The list is cleared, so a
  // later write starts fresh.
  for (const auto& [rgba, stem] : tray.pictures) std::filesystem::remove(tray.picture_dir / (stem + ".png"), ec);
  tray.pictures.clear();
}

namespace {

// Like with_window: runs on the loop thread and treats a null menu as a destroyed tray.
template <class F>
auto with_tray(const std::shared_ptr<TrayIcon::Impl>& tray, F&& f) -> std::invoke_result_t<F&, TrayIcon::Impl&> {
  return call_on_loop(tray->app.lock(), [&]() -> std::invoke_result_t<F&, TrayIcon::Impl&> {
    if (!tray->menu) return std::unexpected(Error(fmt::format("the tray icon {} is gone", tray->id)));
    return f(*tray);
  });
}

// Runs on the loop thread and fails when the item has no widget.
template <class F>
auto with_item(const std::shared_ptr<MenuItem::Impl>& item, F&& f) -> std::invoke_result_t<F&, GtkWidget*> {
  return call_on_loop(item->app.lock(), [&]() -> std::invoke_result_t<F&, GtkWidget*> {
    if (!item->widget) return std::unexpected(Error(fmt::format("the menu item {} is gone", item->id)));
    return f(item->widget);
  });
}

}  // namespace
}  // namespace detail

// ---- menu items ----------------------------------------------------------------------------

MenuItem::Impl::~Impl() {
  // The widget's reference is dropped on the loop thread, inline when already there, otherwise
  // posted with the post's result ignored. When the app is gone, nothing is released.
  GtkWidget* owned = widget;
  if (!owned) return;
  auto app_impl = app.lock();
  if (!app_impl) return;  // the loop is gone with its toolkit objects
  // The lambda captures only the raw widget pointer, so it does not depend on this Impl once it is
  // destroyed.
  auto release = [owned] { g_object_unref(owned); };
  if (app_impl->dispatcher->on_loop_thread()) {
    release();
  } else {
    (void)app_impl->dispatcher->post(release);
  }
}

Result<MenuItem> AppHandle::create_menu_item(std::string id, std::string text, bool enabled) const {
  // Built on the loop thread. The item holds the app only weakly.
  return detail::call_on_loop(impl_, [&]() -> Result<MenuItem> {
    auto item = std::make_shared<MenuItem::Impl>();
    item->id = id;
    item->app = impl_;
    // A plain label: an underscore in the text is shown, not taken as a mnemonic.
    item->widget = gtk_menu_item_new_with_label(text.c_str());
    // Its own reference keeps the widget alive outside any menu until ~Impl drops it.
    g_object_ref_sink(item->widget);
    // The widget keeps a copy of the id, freed with g_free when the widget is finalized.
    g_object_set_data_full(G_OBJECT(item->widget), MENU_ID_KEY, g_strdup(id.c_str()), g_free);
    gtk_widget_set_sensitive(item->widget, enabled);
    gtk_widget_show(item->widget);
    return MenuItem(item);
  });
}

const std::string& MenuItem::id() const { return impl_->id; }

Result<void> MenuItem::set_text(std::string text) const {
  return detail::with_item(impl_, [&](GtkWidget* widget) -> Result<void> {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
    return {};
  });
}

Result<void> MenuItem::set_enabled(bool enabled) const {
  return detail::with_item(impl_, [&](GtkWidget* widget) -> Result<void> {
    gtk_widget_set_sensitive(widget, enabled);
    return {};
  });
}

Result<std::string> MenuItem::text() const {
  return detail::with_item(impl_, [](GtkWidget* widget) -> Result<std::string> {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    // A null label reads as an empty string.
    return std::string(label ? label : "");
  });
}

Result<bool> MenuItem::enabled() const {
  return detail::with_item(impl_, [](GtkWidget* widget) -> Result<bool> {
    return gtk_widget_get_sensitive(widget) != FALSE;
  });
}

// ---- tray icon -----------------------------------------------------------------------------

const std::string& TrayIcon::id() const { return impl_->id; }

Result<void> TrayIcon::set_image(const Image& image) const {
  // Checked before any work. Example: a 16x16 image needs exactly 1024 bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(Error("the tray image is empty or does not match its size"));
  }
  if (impl_->uses_indicator) {
    // The picture's file is written off the loop thread: here, or on the task runner when this
    // is the loop thread; the loop only switches the indicator to it.
    auto app = impl_->app.lock();
    if (!app) return std::unexpected(loop_not_running());
    // Each call takes a new request number first. show_picture drops any request that is not the
    // latest, so the last call's picture wins even if an earlier call's file is written later.
    const std::uint64_t request = ++impl_->picture_requests;
    auto show = [tray = impl_, request](const std::string& stem) -> Result<void> {
      return detail::with_tray(tray, [&](TrayIcon::Impl& t) -> Result<void> {
        detail::show_picture(t, stem, request);
        return {};
      });
    };
    // A picture written before needs no file work: the loop only switches to it.
    if (auto stem = detail::known_picture(*impl_, image)) return show(*stem);
    // Off the loop thread, the file is written here and the switch waits on the loop.
    if (!app->dispatcher->on_loop_thread()) {
      auto stem = detail::write_picture(*impl_, image);
      if (!stem) return std::unexpected(stem.error());
      return show(*stem);
    }
    // On the loop thread, writing moves to the task runner so the loop is not held up by encoding
    // and file work. The call then returns at once, and a failed write is only logged.
    app->tasks.spawn([tray = impl_, image, show] {
      auto stem = detail::write_picture(*tray, image);
      if (!stem) {
        detail::logger()->warn("{}", stem.error().chain());
        return;
      }
      auto app = tray->app.lock();
      // The app is locked again because it may be gone by the time the write ends. The switch is
      // posted back to the loop.
      if (app) (void)app->dispatcher->post([show, stem = *stem] { (void)show(stem); });
    });
    return {};
  }
  // XEmbed icons take a pixbuf directly on the loop, with no file.
  return detail::with_tray(impl_, [&](TrayIcon::Impl& tray) -> Result<void> {
    GdkPixbuf* pixbuf = detail::pixbuf_from(image);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(tray.status_icon, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    return {};
  });
}

Result<void> TrayIcon::set_tooltip(std::string tooltip) const {
  return detail::with_tray(impl_, [&](TrayIcon::Impl& tray) -> Result<void> {
    if (tray.indicator) {
      // StatusNotifier items have no tooltip of their own in this library: the title stands in.
      app_indicator_set_title(tray.indicator, tooltip.c_str());
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_tooltip_text(tray.status_icon, tooltip.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return {};
  });
}

Result<std::string> TrayIcon::tooltip() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<std::string> {
    if (tray.indicator) {
      // A null title reads as an empty string.
      const char* title = app_indicator_get_title(tray.indicator);
      return std::string(title ? title : "");
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gchar* text = gtk_status_icon_get_tooltip_text(tray.status_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string out = text ? text : "";
    g_free(text);
    return out;
  });
}

Result<Image> TrayIcon::image() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<Image> {
    if (tray.indicator) {
      // Reads back the file last shown and decodes it.
      auto bytes = read_file(tray.icon_file);
      if (!bytes) return std::unexpected(io_error(bytes.error()));
      return Image::from_png({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = gtk_status_icon_get_pixbuf(tray.status_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!pixbuf) return std::unexpected(Error("the tray icon shows no picture"));
    return detail::image_from(pixbuf);
  });
}

Result<std::vector<std::string>> TrayIcon::menu_ids() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    // One id per child, in menu order. Separators and widgets without an id give "". The list must
    // be freed, but its children are not ours.
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu));
    for (GList* l = children; l; l = l->next) {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), MENU_ID_KEY));
      ids.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) || !id ? "" : id);
    }
    g_list_free(children);
    return ids;
  });
}

Result<void> TrayIcon::click(bool left_button) const {
  return detail::with_tray(impl_, [&](TrayIcon::Impl& tray) -> Result<void> {
    // Emits the status icon's own signals so the same handlers run as for a real click. A right
    // click passes as button 3.
    if (tray.status_icon) {
      if (left_button) {
        g_signal_emit_by_name(tray.status_icon, "activate");
      } else {
        g_signal_emit_by_name(tray.status_icon, "popup-menu", 3u, gtk_get_current_event_time());
      }
    } else if (left_button ? tray.menu_on_left_click : true) {
      gtk_menu_popup_at_pointer(tray.menu, nullptr);
    }
    return {};
  });
}

Result<bool> TrayIcon::hosted() const {
  // Reports the value found when the tray was made; it is not checked again.
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<bool> { return tray.hosted; });
}

Result<bool> TrayIcon::menu_open() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<bool> {
    // A mapped menu is one that is on screen now.
    return gtk_widget_get_mapped(GTK_WIDGET(tray.menu)) != FALSE;
  });
}

}  // namespace murla::shell
