// The tray icon in a real system tray (trayer), its menu opened and clicked with the pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "linux/backend.hpp"
#include "linux/test_app.hpp"

// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace murla::shell {
namespace {

using namespace testing;

// Filled by the menu handler on the loop thread and read from the body thread, so ids is guarded
// by the mutex. off_loop counts any handler call made off the loop thread.
struct Clicked {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::atomic<int> off_loop{0};
  // Returns a copy, so callers compare the ids outside the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

struct Menu {
  MenuItem status, pause, update, settings, quit;
};

// The program's menu: status and pause disabled, then update, settings, quit.
Result<Menu> make_menu(const AppHandle& app) {
  Menu m;
  const std::tuple<MenuItem*, const char*, const char*, bool> items[] = {
      {&m.status, "status", "Laster talemodell", false}, {&m.pause, "pause", "Pause lytting", false},
      {&m.update, "update", "Se etter oppdatering", true}, {&m.settings, "settings", "Innstillinger…", true},
      {&m.quit, "quit", "Avslutt Murla", true}};
  // Creation stops at the first failure and returns its error; the Menu being built is discarded
  // with any items already made.
  for (const auto& [slot, id, text, enabled] : items) {
    auto item = app.create_menu_item(id, text, enabled);
    if (!item) return std::unexpected(item.error());
    *slot = *item;
  }
  return m;
}

// The icon is a plain 32×32 light grey picture. The handler keeps a reference to clicked, so the
// Clicked must outlive the tray.
TrayDefinition tray_definition(const Menu& m, Clicked& clicked) {
  TrayDefinition d;
  d.id = "main";
  d.image = solid_image(32, 32, 240, 240, 240);
  d.tooltip = "Murla";
  // Separators have no id, which is why menu_ids reports them as empty strings.
  d.menu = {m.status, m.pause, Separator{}, m.update, m.settings, Separator{}, m.quit};
  d.on_menu = [&clicked](const AppHandle& app, const std::string& id) {
    if (!app.on_loop_thread()) ++clicked.off_loop;
    std::lock_guard lock(clicked.mutex);
    clicked.ids.push_back(id);
  };
  return d;
}

template <class F>
auto on_loop(const AppHandle& app, F&& f) {
  return detail::call_on_loop(app.impl(), std::forward<F>(f));
}

// Where the icon is on the screen, once the tray has taken it in.
std::optional<Rect> icon_rect(const AppHandle& app, const TrayIcon& tray) {
  // The GTK status icon may only be used on the loop thread, so the query goes through
  // call_on_loop.
  auto rect = on_loop(app, [&]() -> Result<std::optional<Rect>> {
    GdkRectangle area{};
    // The GtkStatusIcon calls are deprecated, so their warnings are silenced around this block.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = tray.impl()->status_icon && gtk_status_icon_is_embedded(tray.impl()->status_icon) &&
                          gtk_status_icon_get_geometry(tray.impl()->status_icon, nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!embedded || area.width <= 0) return std::nullopt;
    return Rect{area.x, area.y, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height)};
  });
  // An error from call_on_loop is also treated as not placed.
  return rect ? *rect : std::nullopt;
}

// Where the icon is once the tray has laid it out: the same place for a while.
std::optional<Rect> settled_icon_rect(const AppHandle& app, const TrayIcon& tray) {
  // Polls every 20 ms and returns once the same rectangle has been seen for more than 300 ms. Any
  // change, or any reading with no rectangle, restarts the wait; after 10 s the result is nullopt.
  std::optional<Rect> last;
  auto since = std::chrono::steady_clock::now();
  const auto deadline = since + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = icon_rect(app, tray);
    if (!now || now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > 300ms) {
      return last;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Where a menu item is on the screen while its menu is open.
std::optional<Rect> item_rect(const AppHandle& app, const MenuItem& item) {
  auto rect = on_loop(app, [&]() -> Result<std::optional<Rect>> {
    // The widget's window and mapped state are read on the loop thread; while its menu is closed
    // the item is not mapped and nullopt is returned.
    GtkWidget* widget = item.impl()->widget;
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window || !gtk_widget_get_mapped(widget)) return std::nullopt;
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    int x = 0, y = 0;
    // The menu window's screen origin plus the widget's allocation gives the item's screen
    // position.
    gdk_window_get_origin(window, &x, &y);
    return Rect{x + allocation.x, y + allocation.y, static_cast<unsigned>(allocation.width),
                static_cast<unsigned>(allocation.height)};
  });
  return rect ? *rect : std::nullopt;
}

void click_at(int x, int y, unsigned button) {
  // Each click uses a connection of its own; XTest sends the events through the server as if they
  // came from the real pointer.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, x, y, 0);
  // XSync makes sure the motion has reached the server before the pause.
  XSync(display, False);
  // The pauses give the tray and the menu time to react to the move, the press and the release in
  // turn.
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(display, button, True, 0);
  XSync(display, False);
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(display, button, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
}

void click_centre(const Rect& r, unsigned button = 1) {
  // For example, {100, 10, 24, 24} is clicked at (112, 22).
  click_at(r.x + static_cast<int>(r.width / 2), r.y + static_cast<int>(r.height / 2), button);
}

TEST(TrayX11, MenuIsBuiltAndReadBackAndFollowsChanges) {
  TestApp t;
  Clicked clicked;
  t.run([&](const AppHandle& app) {
    auto menu = make_menu(app);
    ASSERT_TRUE(menu);
    auto tray = app.create_tray(tray_definition(*menu, clicked));
    ASSERT_TRUE(tray) << tray.error().message();
    EXPECT_EQ(tray->id(), "main");
    EXPECT_EQ(tray->menu_ids().value(),
              (std::vector<std::string>{"status", "pause", "", "update", "settings", "", "quit"}));
    EXPECT_EQ(tray->tooltip().value(), "Murla");
    EXPECT_EQ(tray->image()->rgba, solid_image(32, 32, 240, 240, 240).rgba);
    EXPECT_EQ(menu->settings.text().value(), "Innstillinger…");
    EXPECT_EQ(menu->status.enabled().value(), false);
    EXPECT_EQ(menu->pause.enabled().value(), false);
    EXPECT_EQ(menu->quit.enabled().value(), true);
    EXPECT_EQ(menu->quit.id(), "quit");
    // The tray has to have embedded the icon, shown by a valid geometry, before the changes below
    // are made.
    EXPECT_TRUE(eventually([&] { return icon_rect(app, *tray).has_value(); })) << "not taken in by the tray";

    // Changes from many threads at once, like status changes; the last one of each thread stays.
    std::vector<std::thread> threads;
    // 8 threads each make 50 changes, racing each other through the loop.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 50; ++n) {
          ASSERT_TRUE(menu->status.set_text("Laster ned talemodell, " + std::to_string(n) + " %"));
          ASSERT_TRUE(menu->pause.set_enabled(n % 2 == 0));
          ASSERT_TRUE(tray->set_tooltip("Murla: " + std::to_string(i)));
        }
      });
    }
    for (auto& th : threads) th.join();
    // Every thread's last set_text has n = 49, so the text is the same whichever thread finishes
    // last. 49 is odd, so pause ends up disabled. The tooltips differ by thread, so only their
    // prefix is checked.
    EXPECT_EQ(menu->status.text().value(), "Laster ned talemodell, 49 %");
    EXPECT_EQ(menu->pause.enabled().value(), false);
    EXPECT_TRUE(tray->tooltip().value().starts_with("Murla: "));

    ASSERT_TRUE(menu->status.set_text("Klar"));
    ASSERT_TRUE(menu->pause.set_text("Fortsett"));
    ASSERT_TRUE(menu->pause.set_enabled(true));
    ASSERT_TRUE(tray->set_tooltip("Murla: Pause"));
    const Image red = solid_image(32, 32, 235, 87, 87);
    ASSERT_TRUE(tray->set_image(red));
    EXPECT_EQ(menu->status.text().value(), "Klar");
    EXPECT_EQ(menu->pause.text().value(), "Fortsett");
    EXPECT_EQ(menu->pause.enabled().value(), true);
    EXPECT_EQ(tray->tooltip().value(), "Murla: Pause");
    EXPECT_EQ(tray->image()->rgba, red.rgba);
    // An underscore is text, not a mnemonic.
    ASSERT_TRUE(menu->update.set_text("Oppdater til 0.3.3_beta"));
    EXPECT_EQ(menu->update.text().value(), "Oppdater til 0.3.3_beta");

    // The same from the loop thread, inline.
    ASSERT_TRUE(app.run_on_loop([&] {
      ASSERT_TRUE(menu->status.set_text("Lytter"));
      EXPECT_EQ(menu->status.text().value(), "Lytter");
    }));
    ASSERT_FALSE(app.create_tray(tray_definition(*menu, clicked)).has_value());  // items are in a menu already
  });
}

TEST(TrayX11, ClicksOpenTheMenuAndItemsReachTheHandler) {
  TestApp t;
  Clicked clicked;
  t.run([&](const AppHandle& app) {
    auto menu = make_menu(app);
    ASSERT_TRUE(menu);
    auto tray = app.create_tray(tray_definition(*menu, clicked));
    ASSERT_TRUE(tray);
    // The settled position is used because a click aimed at an icon the tray is still moving can
    // miss it.
    auto icon = settled_icon_rect(app, *tray);
    ASSERT_TRUE(icon.has_value());

    // Left click: the menu opens.
    click_centre(*icon, 1);
    // value_or(false) counts an error as closed, so only a real open state ends the wait.
    ASSERT_TRUE(eventually([&] { return tray->menu_open().value_or(false); }));
    // Labels change while it is open.
    ASSERT_TRUE(menu->status.set_text("Klar"));
    EXPECT_EQ(menu->status.text().value(), "Klar");
    screenshot("tray-menu");
    // A disabled item reports nothing; the menu stays open.
    auto status = item_rect(app, menu->status);
    ASSERT_TRUE(status);
    click_centre(*status);
    // A fixed wait is used here, because an absence of clicks cannot be polled for.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(clicked.seen().empty());
    // An enabled one reaches the handler with its id, on the loop thread.
    auto settings = item_rect(app, menu->settings);
    ASSERT_TRUE(settings);
    click_centre(*settings);
    ASSERT_TRUE(eventually([&] { return !clicked.seen().empty(); }));
    EXPECT_EQ(clicked.seen(), std::vector<std::string>{"settings"});
    EXPECT_EQ(clicked.off_loop.load(), 0);
    // value_or(true) counts an error as open, so the wait needs a real closed state.
    EXPECT_TRUE(eventually([&] { return !tray->menu_open().value_or(true); }));

    // Right click opens it too.
    click_centre(*icon, 3);
    ASSERT_TRUE(eventually([&] { return tray->menu_open().value_or(false); }));
    auto quit = item_rect(app, menu->quit);
    ASSERT_TRUE(quit);
    click_centre(*quit);
    ASSERT_TRUE(eventually([&] { return clicked.seen().size() == 2; }));
    EXPECT_EQ(clicked.seen().back(), "quit");

    // A StatusNotifier host may activate an item that is disabled at that moment: nothing.
    ASSERT_TRUE(app.run_on_loop([&] { gtk_menu_item_activate(GTK_MENU_ITEM(menu->pause.impl()->widget)); }));
    ASSERT_TRUE(app.run_on_loop([&] { gtk_menu_item_activate(GTK_MENU_ITEM(menu->update.impl()->widget)); }));
    // Checked without polling, which relies on the handler having been called during the
    // activation job that run_on_loop waited for.
    EXPECT_EQ(clicked.seen(), (std::vector<std::string>{"settings", "quit", "update"}));
  });
}

TEST(TrayX11, MenuOnRightClickOnlyWhenAsked) {
  TestApp t;
  Clicked clicked;
  t.run([&](const AppHandle& app) {
    auto menu = make_menu(app);
    ASSERT_TRUE(menu);
    auto definition = tray_definition(*menu, clicked);
    definition.menu_on_left_click = false;
    auto tray = app.create_tray(std::move(definition));
    ASSERT_TRUE(tray);
    auto icon = settled_icon_rect(app, *tray);
    ASSERT_TRUE(icon.has_value());
    click_centre(*icon, 1);
    // A fixed wait is used because the menu not opening cannot be polled for.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(tray->menu_open().value_or(true));
    ASSERT_TRUE(tray->click(false));  // as a right click does
    EXPECT_TRUE(eventually([&] { return tray->menu_open().value_or(false); }));
  });
}

TEST(TrayX11, BadPicturesAreRefused) {
  TestApp t;
  Clicked clicked;
  t.run([&](const AppHandle& app) {
    auto menu = make_menu(app);
    ASSERT_TRUE(menu);
    auto definition = tray_definition(*menu, clicked);
    // An empty picture is refused when the tray is created.
    definition.image = Image{};
    EXPECT_FALSE(app.create_tray(definition).has_value());
    definition.image = solid_image(32, 32, 1, 2, 3);
    auto tray = app.create_tray(definition);
    ASSERT_TRUE(tray);
    Image broken = solid_image(32, 32, 9, 9, 9);
    // Cut to 10 bytes, far fewer than a 32×32 picture needs, so set_image must refuse it.
    broken.rgba.resize(10);
    EXPECT_FALSE(tray->set_image(broken).has_value());
    EXPECT_EQ(tray->image()->rgba, solid_image(32, 32, 1, 2, 3).rgba);  // the old picture stays
  });
}

}  // namespace
}  // namespace murla::shell
