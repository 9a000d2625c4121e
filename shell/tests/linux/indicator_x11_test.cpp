// The tray as a StatusNotifier item: a private session bus with a StatusNotifier watcher of the
// test's own, and the item's menu read and clicked over D-Bus as a desktop's panel does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gio/gio.h>

#include "linux/test_app.hpp"

namespace murla::shell {
namespace {

using namespace testing;

// A session bus of the test's own.
class PrivateBus {
public:
  // dbus-daemon forks, so popen returns once the daemon has printed its pid; pid_ stays 0 when it
  // did not start or the pid could not be read, and running() reports that.
  PrivateBus() {
    dir_ = std::filesystem::temp_directory_path() / ("murla-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    const std::string command = "dbus-daemon --session --fork --print-pid --address=" + address_;
    if (FILE* out = popen(command.c_str(), "r")) {
      if (std::fscanf(out, "%d", &pid_) != 1) pid_ = 0;
      pclose(out);
    }
  }
  ~PrivateBus() {
    // The daemon was forked off, so without this signal it would outlive the test.
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

private:
  std::filesystem::path dir_;
  std::string address_;
  int pid_ = 0;
};

// Only this first interface is registered, at /StatusNotifierWatcher, through node->interfaces[0].
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A StatusNotifier watcher on its own connection and thread: it notes which items register.
class Watcher {
public:
  // The constructor blocks until run() has set ready_, which it does whether or not the connection
  // worked, so owned() has its final value once this returns.
  explicit Watcher(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~Watcher() {
    // loop_ is set before ready_, so it is there by now; quitting it lets run() close the
    // connection and return so join can finish.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // The first registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

private:
  void run(const std::string& address) {
    // A context of its own, pushed as the thread's default, makes the connection's calls dispatch
    // on this thread's loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // As a message-bus connection it says Hello to the daemon and gets its own unique name.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // Flag 4 is the D-Bus DO_NOT_QUEUE flag, so the request fails at once rather than waiting if
      // another owner has the name.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // A reply of 1 is D-Bus's primary owner; any other result, or no reply, leaves owned_
        // false.
        owned_ = result == 1;
        g_variant_unref(reply);
      }
      g_dbus_node_info_unref(node);
    } else if (error) {
      g_error_free(error);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    // Runs until the destructor quits the loop; the connection is closed only afterwards.
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    // Only item registrations are recorded; a host registration, like any other call, gets an
    // empty reply.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // Items register with their object path (or a bus name) and are reached at the sender.
      std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      {
        std::lock_guard lock(self->mutex_);
        self->items_.emplace_back(sender, path);
      }
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    const std::string_view name(property);
    // The host is always reported registered, so the item sees a panel; any other property, among
    // them the list of registered items, reads as an empty string array.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A panel's view of the item, over its own connection.
class Panel {
public:
  Panel(const std::string& address, std::pair<std::string, std::string> item) : item_(std::move(item)) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Panel() {
    if (bus_) g_object_unref(bus_);
  }

  // Reads one StatusNotifierItem property at the item's path; only string and object-path values
  // come back, and a failed call or any other type gives an empty string.
  std::string property(const char* name) {
    GVariant* reply = call(item_.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return "";
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(inner, nullptr)
                          : "";
    g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
  }

  struct Entry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };
  // Asks for the whole tree below the root (parent 0, depth -1) with only the label, enabled and
  // type properties, and keeps the root's direct children in order. An entry with no enabled
  // property counts as enabled.
  std::vector<Entry> menu() {
    std::vector<Entry> out;
    const char* props[] = {"label", "enabled", "type", nullptr};
    GVariant* reply = call(property("Menu").c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, props));
    if (!reply) return out;
    // The reply is (revision, layout); child 2 of the layout is its array of children, each boxed
    // in a variant.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry entry;
      GVariant* child_props = nullptr;
      // The grandchildren array is skipped by passing nullptr for it.
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &child_props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(child_props, "label", "&s", &text)) entry.label = text;
      gboolean enabled = TRUE;
      if (g_variant_lookup(child_props, "enabled", "b", &enabled)) entry.enabled = enabled;
      const gchar* type = nullptr;
      if (g_variant_lookup(child_props, "type", "&s", &type)) entry.separator = std::string_view(type) == "separator";
      g_variant_unref(child_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // Sends the dbusmenu "clicked" event for the entry, with an int32 0 as its data and a timestamp
  // of 0, to the menu path the item names.
  void click(int id) {
    GVariant* reply = call(property("Menu").c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

private:
  // Every call goes to the item's bus name with a 5000 ms timeout; a failure gives nullptr.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(bus_, item_.first.c_str(), path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  GDBusConnection* bus_ = nullptr;
  std::pair<std::string, std::string> item_;
};

TEST(IndicatorX11, TrayIsAStatusNotifierItemWhenTheDesktopHasAWatcher) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  // Set before the app starts, so the tray connects to the private bus; it is unset again at the
  // end.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Watcher watcher(bus.address());
  // The watcher must own its name before the tray is made, or the tray would find no watcher to
  // register with.
  ASSERT_TRUE(watcher.owned());

  TestApp t;
  std::mutex mutex;
  std::vector<std::string> clicked;
  t.run([&](const AppHandle& app) {
    std::vector<MenuItem> items;
    for (const auto& [id, text, enabled] : {std::tuple{"status", "Laster talemodell", false},
                                            std::tuple{"pause", "Pause lytting", false},
                                            std::tuple{"quit", "Avslutt Murla", true}}) {
      auto item = app.create_menu_item(id, text, enabled);
      ASSERT_TRUE(item);
      items.push_back(*item);
    }
    TrayDefinition definition;
    definition.id = "main";
    definition.image = solid_image(32, 32, 240, 240, 240);
    definition.tooltip = "Murla";
    // Four entries with a separator at index 2, for which menu_ids gives an empty id.
    definition.menu = {items[0], items[1], Separator{}, items[2]};
    definition.on_menu = [&](const AppHandle&, const std::string& id) {
      std::lock_guard lock(mutex);
      clicked.push_back(id);
    };
    auto tray = app.create_tray(std::move(definition));
    ASSERT_TRUE(tray) << tray.error().message();
    // Creating the tray is expected to register the item with the watcher.
    auto item = watcher.item();
    ASSERT_TRUE(item) << "no item registered with the watcher";
    Panel panel(bus.address(), *item);

    EXPECT_EQ(panel.property("Title"), "Murla");
    EXPECT_EQ(panel.property("Status"), "Active");
    // The picture is a PNG file in the icon folder the item names.
    auto picture_file = [&] {
      // The item names a folder and an icon name; the picture is the PNG of that name in that
      // folder.
      return std::filesystem::path(panel.property("IconThemePath")) / (panel.property("IconName") + ".png");
    };
    auto picture = [&]() -> std::vector<std::uint8_t> {
      std::ifstream in(picture_file(), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), {}};
    };
    auto first = Image::from_png(picture());
    ASSERT_TRUE(first) << picture_file();
    EXPECT_EQ(first->rgba, solid_image(32, 32, 240, 240, 240).rgba);

    auto entries = panel.menu();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].label, "Laster talemodell");
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_TRUE(entries[2].separator);
    EXPECT_EQ(entries[3].label, "Avslutt Murla");
    EXPECT_TRUE(entries[3].enabled);
    EXPECT_EQ(tray->menu_ids().value(), (std::vector<std::string>{"status", "pause", "", "quit"}));

    // Changes reach the panel.
    const auto old_file = picture_file();
    ASSERT_TRUE(items[1].set_text("Fortsett"));
    ASSERT_TRUE(items[1].set_enabled(true));
    ASSERT_TRUE(tray->set_tooltip("Murla: Pause"));
    ASSERT_TRUE(tray->set_image(solid_image(32, 32, 235, 87, 87)));
    // Changes reach the panel asynchronously, so each check is polled until it holds.
    EXPECT_TRUE(eventually([&] {
      auto now = panel.menu();
      return now.size() == 4 && now[1].label == "Fortsett" && now[1].enabled;
    }));
    EXPECT_TRUE(eventually([&] { return panel.property("Title") == "Murla: Pause"; }));
    EXPECT_TRUE(eventually([&] { return picture_file() != old_file; }));
    auto second = Image::from_png(picture());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rgba, solid_image(32, 32, 235, 87, 87).rgba);
    EXPECT_EQ(tray->tooltip().value(), "Murla: Pause");
    EXPECT_EQ(tray->image()->rgba, second->rgba);

    // A picture shown before comes back from its file: nothing is written again.
    const auto second_file = picture_file();
    // This picture was shown first, so its file is found again and its write time must stay the
    // same.
    const auto written = std::filesystem::last_write_time(old_file);
    ASSERT_TRUE(tray->set_image(solid_image(32, 32, 240, 240, 240)));
    EXPECT_TRUE(eventually([&] { return picture_file() == old_file; }));
    EXPECT_EQ(std::filesystem::last_write_time(old_file), written);
    // On the loop thread the picture's file is not written there: the indicator changes only
    // after that turn of the loop, once the file is in place.
    std::vector<std::uint8_t> during_turn;
    ASSERT_TRUE(app.run_on_loop([&] {
      ASSERT_TRUE(tray->set_image(solid_image(32, 32, 20, 160, 60)));
      std::this_thread::sleep_for(200ms);
      // Read 200 ms after set_image, still within the same loop turn, this must still be the
      // earlier picture.
      during_turn = tray->image().value_or(Image{}).rgba;
    }));
    EXPECT_EQ(during_turn, solid_image(32, 32, 240, 240, 240).rgba);
    EXPECT_TRUE(eventually([&] { return picture_file() != old_file && picture_file() != second_file; }));
    auto third = Image::from_png(picture());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->rgba, solid_image(32, 32, 20, 160, 60).rgba);

    // Clicks from the panel: a disabled item reports nothing, an enabled one its id.
    entries = panel.menu();
    panel.click(entries[0].id);
    panel.click(entries[3].id);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !clicked.empty();
    }));
    // Once the enabled click has arrived, a short wait gives any report from the disabled entry
    // time to show before the list is checked.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
  });
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace murla::shell
