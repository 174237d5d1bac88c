// The tray against a real StatusNotifier host: the status tray of Xfce's panel, on the test's
// own bus and display; once as the client process, once in this process with published states.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "support/client_process.hpp"
#include "support/fake_server.hpp"
#include "support/private_bus.hpp"
#include "support/status_notifier.hpp"
#include "support/temp_home.hpp"
#include "tray/tray_actions.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

// One panel holding only the status tray.
constexpr const char* kPanelChannel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// The items the watcher lists, read on a connection of the test's own.
std::vector<std::string> registered_items(const testing::PrivateBus& bus) {
  GDBusConnection* connection = bus.connect();
  std::vector<std::string> items;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return items;
}

bool have_panel() { return fs::exists(kXfconfd) && g_find_program_in_path("xfce4-panel"); }

// The settings daemon and the panel with its status tray. The private bus starts nothing by
// itself: the settings daemon comes first, then the panel.
// Made before the bus, so that both end before it.
struct XfcePanel {
  ::testing::AssertionResult start(testing::TempHome& home, const testing::PrivateBus& bus) {
    testing::write_text(home.config_dir() / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", kPanelChannel);
    xfconfd.emplace(std::vector<std::string>{kXfconfd}, home.root() / "xfconfd.log");
    if (auto up = bus.wait_for_name("org.xfce.Xfconf"); !up) return up;
    panel.emplace(std::vector<std::string>{"xfce4-panel"}, home.root() / "panel.log");
    auto up = bus.wait_for_name("org.kde.StatusNotifierWatcher", 60s);
    if (!up) up << testing::read_text(home.root() / "panel.log");
    return up;
  }
  std::optional<testing::Helper> xfconfd, panel;
};

TEST(TrayHost, xfce_status_tray_takes_the_clients_item) {
  if (!have_panel()) GTEST_SKIP() << "xfce4-panel is not installed";
  testing::TempHome home;
  home.set_env("NO_COLOR", "1");
  home.set_env("LANG", "C.UTF-8");
  XfcePanel xfce;
  testing::PrivateBus bus(home);
  testing::Display display(home);
  testing::FakeServer server;
  server.on("GET", "/", testing::Reply::html("<!doctype html><title>Board</title>"));
  Config config;
  config.server = server.url();
  ASSERT_FALSE(save_config(config));

  ASSERT_TRUE(xfce.start(home, bus));

  testing::Client client(home.root() / "client.log", {"--hidden"});
  ASSERT_TRUE(client.wait_for_output("local proxy on 127.0.0.1:"));
  std::vector<std::string> items;
  for (int i = 0; i < 600 && items.empty(); ++i) {
    items = registered_items(bus);
    if (items.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(items.size(), 1u) << client.output();
  EXPECT_NE(items[0].find("org.kde.StatusNotifierItem-"), std::string::npos) << items[0];
  EXPECT_EQ(client.output().find("tray icon unavailable"), std::string::npos) << client.output();
  EXPECT_TRUE(client.running());

  // For a person to look at: the panel with the client's icon at its right end.
  std::this_thread::sleep_for(2s);
  const char* build = std::getenv("ZELTO_BINARY_DIR");
  const fs::path shot = fs::path(build ? build : ".") / "screenshots" / "tray_xfce_panel.png";
  fs::create_directories(shot.parent_path());
  EXPECT_EQ(std::system(("import -window root '" + shot.string() + "' 2>/dev/null").c_str()), 0);
}

// Runs `work` on another thread while this one, the main thread, serves the tray.
template <typename F>
auto on_side(F work) {
  auto result = std::async(std::launch::async, work);
  while (result.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return result.get();
}

// What the panel's host reads of the item after each published state, and a click on its menu
// as the host sends it.
TEST(TrayHost, xfce_status_tray_reads_the_tooltip_icon_and_menu_of_each_state) {
  if (!have_panel()) GTEST_SKIP() << "xfce4-panel is not installed";
  testing::TempHome home;
  home.set_env("LANG", "C.UTF-8");
  XfcePanel xfce;
  testing::PrivateBus bus(home);
  testing::Display display(home);
  ASSERT_TRUE(xfce.start(home, bus));
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_main_context_acquire(g_main_context_default());
  App app;
  start_tray(app, true);
  const std::shared_ptr<TrayIcon> tray = *app.native.tray.lock();
  ASSERT_TRUE(tray);

  std::vector<std::string> items;
  for (int i = 0; i < 600 && items.empty(); ++i) {
    items = on_side([&] { return registered_items(bus); });
    if (items.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(items.size(), 1u);
  // The watcher lists the item as its bus name followed by its object path.
  const std::size_t slash = items[0].find('/');
  testing::StatusNotifierItem item(bus, {items[0].substr(0, slash), slash == std::string::npos ? "/StatusNotifierItem"
                                                                                                  : items[0].substr(slash)});
  auto red = [&] {
    const auto pixmaps = on_side([&] { return item.pixmaps(); });
    return pixmaps.size() == 1 ? testing::red_pixels(pixmaps[0]) : -1;
  };

  apply_tray_state(app, TrayState{.unread = 3, .signed_in = true});
  EXPECT_EQ(on_side([&] { return item.tooltip(); }).title, "Zelto — 3 unread");
  EXPECT_EQ(red(), 127);
  apply_tray_state(app, TrayState{.signed_in = true});
  EXPECT_EQ(on_side([&] { return item.tooltip(); }).title, "Zelto");
  EXPECT_EQ(red(), 0);

  const fs::path entry = home.config_dir() / "autostart" / "zelto.desktop";
  ASSERT_TRUE(on_side([&] { return bool(item.click("Launch at login")); }));
  for (int i = 0; i < 3000 && !fs::exists(entry); ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(fs::exists(entry));
  app.native.tray.lock()->reset();
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace zelto
