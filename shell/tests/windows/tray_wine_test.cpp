// The notification-area icon on Wine: added for the tray window, its picture, tooltip and menu
// read back from the system, live changes, and a real click on a menu item reaching the handler.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <mutex>

#include "windows/backend.hpp"
#include "wine_desktop.hpp"

namespace murla::shell {
namespace {

using testing::eventually;
using testing::RunningApp;

class TrayOnWine : public ::testing::Test {
protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
    assets_.add("/index.html", "<!doctype html><title>t</title>");
    running_ = std::make_unique<RunningApp>(testing::test_context(assets_));
  }

  struct Built {
    TrayIcon tray;
    MenuItem status, pause, quit;
  };

  Built build(bool menu_on_left_click = true) {
    const AppHandle& app = running_->app();
    Built b;
    b.status = app.create_menu_item("status", "Laster talemodell", false).value();
    b.pause = app.create_menu_item("pause", "Pause lytting", true).value();
    b.quit = app.create_menu_item("quit", "Avslutt Murla", true).value();
    TrayDefinition def;
    def.id = "main";
    def.image = testing::solid_image(32, 32, 240, 240, 240, 200);
    def.tooltip = "Murla";
    def.menu = {b.status, b.pause, Separator{}, b.quit};
    def.menu_on_left_click = menu_on_left_click;
    def.on_menu = [this](const AppHandle&, const std::string& id) {
      std::lock_guard lock(mutex_);
      chosen_.push_back(id);
    };
    b.tray = app.create_tray(std::move(def)).value();
    return b;
  }

  // Whether the notification area knows the icon: changing it succeeds only then.
  bool icon_known(const TrayIcon& tray) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    (void)running_->app().run_on_loop([&] {
      data.hWnd = running_->app().impl()->tray_window;
      data.uID = tray.impl()->uid;
    });
    data.uFlags = NIF_TIP;
    wcscpy(data.szTip, L"probe");
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  HMENU menu_of(const TrayIcon& tray) {
    HMENU menu = nullptr;
    (void)running_->app().run_on_loop([&] { menu = tray.impl()->menu; });
    return menu;
  }

  std::vector<std::string> chosen() {
    std::lock_guard lock(mutex_);
    return chosen_;
  }

  // Clicks the item at `position` of the open menu with the mouse, on the X side.
  void click_item(HMENU menu, int position) {
    RECT rect{};
    ASSERT_TRUE(GetMenuItemRect(nullptr, menu, static_cast<UINT>(position), &rect)) << "the menu is not on screen";
    const int x = (rect.left + rect.right) / 2, y = (rect.top + rect.bottom) / 2;
    ASSERT_TRUE(testing::xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1"));
  }

  testing::AssetTable assets_;
  std::unique_ptr<RunningApp> running_;
  std::mutex mutex_;
  std::vector<std::string> chosen_;
};

TEST_F(TrayOnWine, IconIsAddedWithItsPictureTooltipAndMenu) {
  Built b = build();
  EXPECT_TRUE(icon_known(b.tray));
  // The tooltip probe above went to the system only; the icon's own record is unchanged.
  EXPECT_EQ(b.tray.tooltip().value_or(""), "Murla");
  auto image = b.tray.image();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->rgba, testing::solid_image(32, 32, 240, 240, 240, 200).rgba);
  EXPECT_EQ(b.tray.menu_ids().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"status", "pause", "", "quit"}));
  EXPECT_EQ(GetMenuItemCount(menu_of(b.tray)), 4);
  EXPECT_EQ(b.status.text().value_or(""), "Laster talemodell");
  EXPECT_FALSE(b.status.enabled().value_or(true));
  EXPECT_TRUE(b.pause.enabled().value_or(false));

  // Gone from the notification area with the loop.
  TrayIcon tray = b.tray;
  HWND owner = running_->app().impl()->tray_window;
  const UINT uid = tray.impl()->uid;
  running_->stop();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = owner;
  data.uID = uid;
  data.uFlags = NIF_TIP;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
}

TEST_F(TrayOnWine, ChangesAreReadBackFromTheSystemsMenu) {
  Built b = build();
  HMENU menu = menu_of(b.tray);
  ASSERT_TRUE(b.status.set_text("Lytter & skriver").has_value());
  ASSERT_TRUE(b.pause.set_enabled(false).has_value());
  ASSERT_TRUE(b.tray.set_tooltip("Murla: Lytter").has_value());
  ASSERT_TRUE(b.tray.set_image(testing::solid_image(32, 32, 235, 87, 87)).has_value());

  EXPECT_EQ(b.status.text().value_or(""), "Lytter & skriver");
  // The menu itself shows the ampersand, not a shortcut mark.
  wchar_t shown[64] = {};
  GetMenuStringW(menu, 0, shown, 64, MF_BYPOSITION);
  EXPECT_STREQ(shown, L"Lytter && skriver");
  EXPECT_TRUE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_FALSE(b.pause.enabled().value_or(true));
  EXPECT_EQ(b.tray.tooltip().value_or(""), "Murla: Lytter");
  EXPECT_EQ(b.tray.image().value().rgba, testing::solid_image(32, 32, 235, 87, 87).rgba);

  // Long tooltips are cut to what the notification area holds, never inside a character.
  std::string long_text = "Murla: " + std::string(119, 'x') + "\xF0\x9F\x8E\x99";  // ends in a pair at 127/128
  ASSERT_TRUE(b.tray.set_tooltip(long_text).has_value());
  EXPECT_EQ(b.tray.tooltip().value_or(""), "Murla: " + std::string(119, 'x'));
}

TEST_F(TrayOnWine, AMenuItemClickedWithTheMouseReachesTheHandler) {
  if (!testing::have_xdotool()) GTEST_SKIP() << "xdotool is missing";
  Built b = build();
  HMENU menu = menu_of(b.tray);
  for (bool left : {false, true}) {
    ASSERT_TRUE(b.tray.click(left).has_value());
    ASSERT_TRUE(eventually([&] { return b.tray.menu_open().value_or(false); })) << (left ? "left" : "right");
    // Work still reaches the loop while the menu runs its own.
    EXPECT_TRUE(b.status.set_text(left ? "Klar" : "Pause").has_value());
    click_item(menu, 1);
    ASSERT_TRUE(eventually([&] { return !b.tray.menu_open().value_or(true); }));
  }
  ASSERT_TRUE(eventually([&] { return chosen().size() == 2; }));
  EXPECT_EQ(chosen(), (std::vector<std::string>{"pause", "pause"}));

  // A disabled item does nothing.
  ASSERT_TRUE(b.tray.click(false).has_value());
  ASSERT_TRUE(eventually([&] { return b.tray.menu_open().value_or(false); }));
  click_item(menu, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (b.tray.menu_open().value_or(false)) PostMessageW(running_->app().impl()->tray_window, WM_CANCELMODE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !b.tray.menu_open().value_or(true); }));
  EXPECT_EQ(chosen().size(), 2u);
}

TEST_F(TrayOnWine, LeftClickOpensNothingWhenTheMenuIsForTheRightButtonOnly) {
  Built b = build(false);
  ASSERT_TRUE(b.tray.click(true).has_value());
  (void)running_->app().run_on_loop([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(b.tray.menu_open().value_or(true));
}

TEST_F(TrayOnWine, AnItemGoesIntoOneMenuOnly) {
  Built b = build();
  TrayDefinition again;
  again.id = "second";
  again.image = testing::solid_image(16, 16, 1, 2, 3);
  again.menu = {b.pause};
  auto second = running_->app().create_tray(std::move(again));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("pause"), std::string::npos);
  TrayDefinition empty_picture;
  empty_picture.id = "third";
  EXPECT_FALSE(running_->app().create_tray(std::move(empty_picture)).has_value());
}

}  // namespace
}  // namespace murla::shell
