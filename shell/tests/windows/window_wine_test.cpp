// The two windows of the program's configuration as Win32 windows on Wine's display: their
// styles, sizes, the overlay that never takes the focus, the main window's smallest size, close
// requests, and the monitors.
#include <gtest/gtest.h>

#include <atomic>

#include "windows/backend.hpp"
#include "wine_desktop.hpp"

namespace murla::shell {
namespace {

using testing::eventually;
using testing::RunningApp;

class WindowsOnWine : public ::testing::Test {
protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
    assets_.add("/index.html", "<!doctype html><title>t</title>");
  }
  testing::AssetTable assets_;
};

LONG_PTR style(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_STYLE); }
LONG_PTR ex_style(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_EXSTYLE); }

TEST_F(WindowsOnWine, BothWindowsAreMadeHiddenWithTheirStyles) {
  RunningApp running(testing::test_context(assets_));
  HWND main = running.hwnd("main");
  HWND overlay = running.hwnd("overlay");
  ASSERT_TRUE(main && overlay);
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_FALSE(IsWindowVisible(overlay));

  EXPECT_EQ(style(main) & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(style(main) & WS_THICKFRAME);
  EXPECT_FALSE(ex_style(main) & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_LAYERED));

  EXPECT_TRUE(style(overlay) & WS_POPUP);
  EXPECT_FALSE(style(overlay) & (WS_CAPTION | WS_THICKFRAME));
  for (LONG_PTR flag : std::initializer_list<LONG_PTR>{WS_EX_LAYERED, WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_NOACTIVATE}) {
    EXPECT_TRUE(ex_style(overlay) & flag) << "extended style 0x" << std::hex << flag;
  }
  // A layered window shows nothing until its attributes are set: fully opaque here.
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(overlay, nullptr, &alpha, &flags));
  EXPECT_EQ(alpha, 255);
  EXPECT_TRUE(flags & LWA_ALPHA);
}

TEST_F(WindowsOnWine, SizesFollowTheDefinitionsAtTheMonitorsScale) {
  RunningApp running(testing::test_context(assets_));
  auto primary = running.app().primary_monitor();
  ASSERT_TRUE(primary && *primary);
  const double scale = (*primary)->scale_factor;
  RECT client{};
  GetClientRect(running.hwnd("main"), &client);
  EXPECT_EQ(client.right, std::lround(760 * scale));
  EXPECT_EQ(client.bottom, std::lround(560 * scale));
  // The overlay has no frame: its outer size is its page's size.
  auto outer = running.window("overlay").outer_size();
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->width, static_cast<std::uint32_t>(std::lround(260 * scale)));
  EXPECT_EQ(outer->height, static_cast<std::uint32_t>(std::lround(60 * scale)));
  // The outer size is the whole window rectangle, frame included.
  RECT rect{};
  GetWindowRect(running.hwnd("main"), &rect);
  auto main_outer = running.window("main").outer_size();
  ASSERT_TRUE(main_outer.has_value());
  EXPECT_EQ(main_outer->width, static_cast<std::uint32_t>(rect.right - rect.left));
  EXPECT_GT(main_outer->width, static_cast<std::uint32_t>(client.right));
}

TEST_F(WindowsOnWine, OverlayShownAndMovedLeavesTheFocusWhereItWas) {
  RunningApp running(testing::test_context(assets_));
  testing::ForeignWindow other;
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other.hwnd(); })) << "the other window never got the focus";

  Window overlay = running.window("overlay");
  ASSERT_TRUE(overlay.show().has_value());
  ASSERT_TRUE(overlay.set_position({123, 456}).has_value());
  EXPECT_TRUE(IsWindowVisible(running.hwnd("overlay")));
  // Whatever the system does after the show has time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)running.app().run_on_loop([] {});
  EXPECT_EQ(GetForegroundWindow(), other.hwnd());
  auto position = overlay.outer_position();
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(position->x, 123);
  EXPECT_EQ(position->y, 456);
  // Moving keeps it above other windows.
  EXPECT_TRUE(ex_style(running.hwnd("overlay")) & WS_EX_TOPMOST);

  // The main window, shown and focused, does take the focus: the check above can see a change.
  Window main = running.window("main");
  ASSERT_TRUE(main.show().has_value());
  (void)main.set_focus();
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == running.hwnd("main"); }));
}

TEST_F(WindowsOnWine, MainCannotBeMadeSmallerThanItsMinimum) {
  RunningApp running(testing::test_context(assets_));
  HWND main = running.hwnd("main");
  const double scale = running.app().primary_monitor().value()->scale_factor;
  ASSERT_TRUE(running.window("main").show().has_value());
  struct Case {
    int width, height;
    long want_width, want_height;
  };
  const long min_w = std::lround(640 * scale), min_h = std::lround(480 * scale);
  const Case cases[] = {{100, 100, min_w, min_h}, {300, 600, min_w, 600}, {700, 500, 700, 500}};
  for (const auto& c : cases) {
    // As a user's drag would, the request goes through the system's size checks.
    (void)running.app().run_on_loop([&] {
      RECT outer{0, 0, c.width, c.height};
      AdjustWindowRectExForDpi(&outer, static_cast<DWORD>(style(main)), FALSE, static_cast<DWORD>(ex_style(main)),
                               GetDpiForWindow(main));
      SetWindowPos(main, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
    RECT client{};
    GetClientRect(main, &client);
    EXPECT_EQ(client.right, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(client.bottom, c.want_height) << c.width << "x" << c.height;
  }
  MINMAXINFO info{};
  (void)running.app().run_on_loop([&] { SendMessageW(main, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)); });
  RECT min_outer{0, 0, min_w, min_h};
  AdjustWindowRectExForDpi(&min_outer, static_cast<DWORD>(style(main)), FALSE, static_cast<DWORD>(ex_style(main)),
                           GetDpiForWindow(main));
  EXPECT_EQ(info.ptMinTrackSize.x, min_outer.right - min_outer.left);
  EXPECT_EQ(info.ptMinTrackSize.y, min_outer.bottom - min_outer.top);
}

TEST_F(WindowsOnWine, CloseRequestsReachTheHandlerWhichMayKeepTheWindow) {
  std::atomic<int> close_requests{0};
  std::atomic<int> destroyed{0};
  RunningApp running(testing::test_context(assets_), [&](Builder& builder) {
    builder.on_window_event([&](const Window& window, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::Destroyed) ++destroyed;
      if (event.kind != WindowEvent::Kind::CloseRequested) return;
      ++close_requests;
      // As the program does: main is hidden instead of closed.
      if (window.label() == "main") {
        event.prevent_close = true;
        (void)window.hide();
      }
    });
  });
  Window main = running.window("main");
  ASSERT_TRUE(main.show().has_value());
  HWND main_hwnd = running.hwnd("main");
  // The close button's command, as the title bar sends it.
  PostMessageW(main_hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main_hwnd); }));
  EXPECT_EQ(close_requests.load(), 1);
  EXPECT_TRUE(IsWindow(main_hwnd));
  EXPECT_TRUE(running.app().get_window("main").has_value());
  EXPECT_EQ(main.is_visible().value_or(true), false);

  // A window the handler lets go is destroyed and leaves the application's list.
  HWND overlay_hwnd = running.hwnd("overlay");
  ASSERT_TRUE(running.window("overlay").close().has_value());
  ASSERT_TRUE(eventually([&] { return !running.app().get_window("overlay").has_value(); }));
  // It leaves the list while its WM_DESTROY runs; the handle goes when DestroyWindow returns.
  EXPECT_TRUE(eventually([&] { return !IsWindow(overlay_hwnd); }));
  EXPECT_EQ(close_requests.load(), 2);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(WindowsOnWine, MonitorsAreWhatTheSystemReports) {
  RunningApp running(testing::test_context(assets_));
  HMONITOR handle = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(handle, &info));
  EXPECT_TRUE(info.dwFlags & MONITORINFOF_PRIMARY);

  auto primary = running.app().primary_monitor();
  ASSERT_TRUE(primary && *primary);
  const Monitor& m = **primary;
  EXPECT_EQ(m.x, info.rcMonitor.left);
  EXPECT_EQ(m.y, info.rcMonitor.top);
  EXPECT_EQ(m.width, static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left));
  EXPECT_EQ(m.height, static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top));
  EXPECT_DOUBLE_EQ(m.scale_factor, static_cast<double>(GetDpiForWindow(running.hwnd("main"))) / 96.0);

  auto all = running.app().monitors();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(GetSystemMetrics(SM_CMONITORS)));

  // The monitor of a window, also of one placed off every screen: the nearest.
  Window overlay = running.window("overlay");
  ASSERT_TRUE(overlay.set_position({-5000, -5000}).has_value());
  auto own = overlay.current_monitor();
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->width, m.width);
}

}  // namespace
}  // namespace murla::shell
