// Windows under a real window manager (openbox) and compositor (xcompmgr): the overlay that
// never takes the focus, outer sizes and positions, the minimum size, closing, monitors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "linux/test_app.hpp"

// After GoogleTest: Xlib defines None and Bool as macros.
#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murla::shell {
namespace {

using namespace testing;

struct XDisplay {
  Display* display = XOpenDisplay(nullptr);
  ~XDisplay() {
    if (display) XCloseDisplay(display);
  }
};

// The atoms of an ATOM-list property, by name.
std::vector<std::string> atom_names(unsigned long xid, const char* property) {
  XDisplay x;
  std::vector<std::string> out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.display, xid, XInternAtom(x.display, property, False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(x.display, reinterpret_cast<Atom*>(data)[i]);
      out.emplace_back(name);
      XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

unsigned long desktop_of(unsigned long xid) {
  XDisplay x;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long desktop = 0;
  if (XGetWindowProperty(x.display, xid, XInternAtom(x.display, "_NET_WM_DESKTOP", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    desktop = reinterpret_cast<unsigned long*>(data)[0] & 0xffffffffUL;
  }
  if (data) XFree(data);
  return desktop;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

XSizeHints size_hints(unsigned long xid) {
  XDisplay x;
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(x.display, xid, &hints, &supplied);
  return hints;
}

Rect client_rect(unsigned long xid) {
  XDisplay x;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x.display, xid, &attributes)) return {};
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(x.display, xid, DefaultRootWindow(x.display), 0, 0, &root_x, &root_y, &child);
  return {root_x, root_y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height)};
}

// Asks the window manager to close the window, as its close button does.
void wm_close(unsigned long xid) {
  XDisplay x;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(x.display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a pager or taskbar: the user's request
  XSendEvent(x.display, DefaultRootWindow(x.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(x.display);
}

// Shows `window`, focuses it and waits until the window manager made it the active one.
void show_focused(const Window& window) {
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(window.set_focus());
  const auto xid = x_window_of(window);
  ASSERT_TRUE(eventually([&] { return active_x_window() == xid; })) << "the window did not become active";
}

TEST(WindowsX11, OverlayShowsWithoutTakingTheFocus) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    auto main = *app.get_window("main");
    auto overlay = *app.get_window("overlay");
    ASSERT_TRUE(main.set_position({260, 200}));  // under where the overlay goes
    show_focused(main);
    const auto main_xid = x_window_of(main);
    const auto overlay_xid = x_window_of(overlay);

    // Placed like the status does: bottom centre of the primary monitor, 72 px above its edge.
    auto monitor = app.primary_monitor();
    ASSERT_TRUE(monitor);
    auto chosen = monitor->has_value() ? **monitor : *main.current_monitor().value();
    auto size = overlay.outer_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 260u);
    EXPECT_EQ(size->height, 60u);
    const Position place{chosen.x + (static_cast<std::int32_t>(chosen.width) - static_cast<std::int32_t>(size->width)) / 2,
                         chosen.y + static_cast<std::int32_t>(chosen.height) -
                             (static_cast<std::int32_t>(chosen.scale_factor * 72) + static_cast<std::int32_t>(size->height))};
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(overlay.set_position(place));
      ASSERT_TRUE(overlay.show());
      ASSERT_TRUE(eventually([&] { return x_mapped(overlay_xid); }));
      ASSERT_TRUE(eventually([&] { return frame_rect(overlay_xid) == Rect{place.x, place.y, 260, 60}; }))
          << "at " << frame_rect(overlay_xid).x << "," << frame_rect(overlay_xid).y;
      std::this_thread::sleep_for(200ms);  // time for a focus change, were there one
      EXPECT_EQ(active_x_window(), main_xid) << "round " << round;
      EXPECT_EQ(overlay.is_visible(), true);
      if (round == 0) {
        // Above everything, on every workspace, not in the taskbar, a notification.
        const auto state = atom_names(overlay_xid, "_NET_WM_STATE");
        EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE"));
        // Openbox says "on every desktop" with the desktop number all ones.
        EXPECT_TRUE(has(state, "_NET_WM_STATE_STICKY") || desktop_of(overlay_xid) == 0xffffffffUL);
        EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR"));
        EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_PAGER"));
        EXPECT_TRUE(has(atom_names(overlay_xid, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_NOTIFICATION"));
        EXPECT_FALSE(has(atom_names(main_xid, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
        // No frame: the outer rectangle is the window itself.
        EXPECT_EQ(frame_rect(overlay_xid), client_rect(overlay_xid));
        screenshot("overlay-over-main");
      }
      ASSERT_TRUE(overlay.hide());
      ASSERT_TRUE(eventually([&] { return !x_mapped(overlay_xid); }));
      EXPECT_EQ(active_x_window(), main_xid);
    }
  });
}

// The names of the threads of this process's web processes.
std::vector<std::string> web_process_threads() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return names;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self || !line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
    if (DIR* tasks = opendir(("/proc/" + pid + "/task").c_str())) {
      while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream comm("/proc/" + pid + "/task/" + task->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
      }
      closedir(tasks);
    }
  }
  closedir(proc);
  return names;
}

// Painting through OpenGL (llvmpipe without a GPU driver) cost the web process ~90 MiB of shader
// code and thread arenas once the overlay had been shown: the pages are painted on the CPU.
TEST(WindowsX11, PagesArePaintedOnTheCpu) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    for (const char* label : {"overlay", "main"}) {
      auto window = *app.get_window(label);
      ASSERT_TRUE(window.show());
      ASSERT_TRUE(eventually([&] { return x_mapped(x_window_of(window)); }));
      // Frames drawn while shown, with something moving.
      auto drawn = page_call(window,
                             "document.body.animate([{opacity: 0.2}, {opacity: 1}], 300);"
                             "for (let i = 0; i < 10; ++i) await new Promise(r => requestAnimationFrame(r));"
                             "return true;");
      ASSERT_TRUE(drawn) << drawn.error().message();
    }
    const auto threads = web_process_threads();
    ASSERT_FALSE(threads.empty()) << "no web process found";
    for (const auto& name : threads) EXPECT_NE(name, "SkiaGPUWorker");
  });
}

TEST(WindowsX11, OuterSizeHasTheFrameAndPositionsLandExactly) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    show_focused(main);
    const auto xid = x_window_of(main);
    // Framed by the window manager: a title bar above the page.
    ASSERT_TRUE(eventually([&] { return frame_rect(xid).height > client_rect(xid).height; }));
    ASSERT_TRUE(eventually([&] {
      auto outer = main.outer_size();
      return outer && outer->width == frame_rect(xid).width && outer->height == frame_rect(xid).height;
    }));
    EXPECT_EQ(client_rect(xid).width, 760u);
    EXPECT_EQ(client_rect(xid).height, 560u);
    const auto active = active_x_window();
    for (const Position target : {Position{123, 77}, Position{0, 0}, Position{400, 200}}) {
      ASSERT_TRUE(main.set_position(target));
      ASSERT_TRUE(eventually([&] {
        const auto frame = frame_rect(xid);
        return frame.x == target.x && frame.y == target.y;
      })) << "frame at " << frame_rect(xid).x << "," << frame_rect(xid).y << " for " << target.x << "," << target.y;
      ASSERT_TRUE(eventually([&] {
        auto at = main.outer_position();
        return at && at->x == target.x && at->y == target.y;
      }));
    }
    EXPECT_EQ(active_x_window(), active);
    screenshot("main-window");
  });
}

TEST(WindowsX11, MainWindowKeepsItsMinimumSize) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    auto main = *app.get_window("main");
    show_focused(main);
    const auto xid = x_window_of(main);
    const auto hints = size_hints(xid);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 640);
    EXPECT_EQ(hints.min_height, 480);
    ASSERT_TRUE(main.set_size({300, 200}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client_rect(xid).width, 640u);
    EXPECT_EQ(client_rect(xid).height, 480u);
    ASSERT_TRUE(main.set_size({900, 700}));
    EXPECT_TRUE(eventually([&] { return client_rect(xid).width == 900 && client_rect(xid).height == 700; }));
    // The overlay has one size only.
    auto overlay = *app.get_window("overlay");
    ASSERT_TRUE(overlay.show());
    ASSERT_TRUE(eventually([&] { return x_mapped(x_window_of(overlay)); }));
    const auto overlay_hints = size_hints(x_window_of(overlay));
    EXPECT_TRUE((overlay_hints.flags & PMinSize) && (overlay_hints.flags & PMaxSize));
    EXPECT_EQ(overlay_hints.min_width, 260);
    EXPECT_EQ(overlay_hints.max_width, 260);
    EXPECT_EQ(overlay_hints.min_height, 60);
    EXPECT_EQ(overlay_hints.max_height, 60);
    ASSERT_TRUE(overlay.set_size({400, 90}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client_rect(x_window_of(overlay)), (Rect{client_rect(x_window_of(overlay)).x,
                                                       client_rect(x_window_of(overlay)).y, 400, 90}));
  });
}

// A question about a window that is gone by the time the server answers (on the toolkit's own
// connection, outside any error trap) does not end the program.
TEST(WindowsX11, AWindowGoneBeforeTheAnswerDoesNotEndTheProgram) {
  TestApp t;
  int code = t.run([&](const AppHandle& app) {
    bool asked = false;
    auto ran = app.run_on_loop([&] {
      Display* d = gdk_x11_get_default_xdisplay();
      ::Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XDestroyWindow(d, gone);
      int x = 0, y = 0;
      ::Window child = 0;
      asked = !XTranslateCoordinates(d, gone, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      XSync(d, False);
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(asked);
  });
  EXPECT_EQ(code, 0);
}

TEST(WindowsX11, CloseRequestsGoToTheHandlerWhichMayKeepTheWindow) {
  TestApp t;  // its handler hides "main" instead of closing it
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    show_focused(main);
    wm_close(x_window_of(main));  // the frame's close button
    EXPECT_TRUE(eventually([&] { auto v = main.is_visible(); return v && !*v; }));
    ASSERT_TRUE(app.get_window("main").has_value());
    // Shown again with its page as it was.
    EXPECT_TRUE(page_call(main, "window.__kept = 42; return true;"));
    ASSERT_TRUE(main.show());
    EXPECT_TRUE(eventually([&] { return x_mapped(x_window_of(main)); }));
    EXPECT_EQ(page_call(main, "return window.__kept;").value_or(nullptr), 42);
    ASSERT_TRUE(main.close());  // the same through the framework
    EXPECT_TRUE(eventually([&] { auto v = main.is_visible(); return v && !*v; }));

    // The overlay's close request is not prevented: it is destroyed.
    auto overlay = *app.get_window("overlay");
    ASSERT_TRUE(overlay.close());
    ASSERT_TRUE(eventually([&] { return !app.get_window("overlay").has_value(); }));
    EXPECT_EQ(app.windows().size(), 1u);
    auto gone = overlay.show();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "the window \"overlay\" was destroyed");
    EXPECT_TRUE(app.emit("still", "{}"));  // to the windows that are left
  });
  auto count = [&](const std::string& label, WindowEvent::Kind kind) {
    return std::count(t.window_events.begin(), t.window_events.end(), std::make_pair(label, kind));
  };
  EXPECT_EQ(count("main", WindowEvent::Kind::CloseRequested), 2);
  EXPECT_EQ(count("main", WindowEvent::Kind::Destroyed), 0);
  EXPECT_EQ(count("overlay", WindowEvent::Kind::CloseRequested), 1);
  EXPECT_EQ(count("overlay", WindowEvent::Kind::Destroyed), 1);
  EXPECT_GE(count("main", WindowEvent::Kind::Focused), 1);
}

TEST(WindowsX11, ShowUnminimizeAndFocus) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    show_focused(main);
    ASSERT_TRUE(main.minimize());
    ASSERT_TRUE(eventually([&] { auto m = main.is_minimized(); return m && *m; }));
    EXPECT_NE(active_x_window(), x_window_of(main));
    // What the tray's "settings" item does: show, restore, focus.
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.unminimize());
    ASSERT_TRUE(main.set_focus());
    EXPECT_TRUE(eventually([&] { auto m = main.is_minimized(); return m && !*m; }));
    EXPECT_TRUE(eventually([&] { return active_x_window() == x_window_of(main); }));
  });
}

TEST(WindowsX11, MonitorsInPhysicalPixels) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    auto monitors = app.monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    const Monitor& only = monitors->front();
    // The test display: one 1280x800 screen at scale 1.
    EXPECT_EQ(only.x, 0);
    EXPECT_EQ(only.y, 0);
    EXPECT_EQ(only.width, 1280u);
    EXPECT_EQ(only.height, 800u);
    EXPECT_EQ(only.scale_factor, 1.0);
    auto primary = app.primary_monitor();
    ASSERT_TRUE(primary);
    if (primary->has_value()) {
      EXPECT_EQ((*primary)->width, 1280u);
    }
    auto main = *app.get_window("main");
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(eventually([&] { return x_mapped(x_window_of(main)); }));
    auto current = main.current_monitor();
    ASSERT_TRUE(current);
    ASSERT_TRUE(current->has_value());
    EXPECT_EQ((*current)->width, 1280u);
    EXPECT_EQ((*current)->height, 800u);
  });
}

TEST(WindowsX11, WindowIconFromPng) {
  TestApp t;
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 32 * 32; ++i) pixels.insert(pixels.end(), {240, 180, 40, 255});
  const auto png = make_png(32, 32, PngColor::Rgba, pixels);
  t.window_icon_png = png;
  t.run([&](const AppHandle& app) {
    auto main = *app.get_window("main");
    XDisplay x;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(x.display, x_window_of(main), XInternAtom(x.display, "_NET_WM_ICON", False), 0, 4096,
                                 False, XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    ASSERT_GE(count, 2u + 32 * 32);
    // GDK may add scaled copies; the first entry is ours: 32x32, ARGB.
    EXPECT_EQ(values[0], 32u);
    EXPECT_EQ(values[1], 32u);
    EXPECT_EQ(values[2] & 0xffffffffu, 0xfff0b428u);
    XFree(data);
  });
}

}  // namespace
}  // namespace murla::shell
