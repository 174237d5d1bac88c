// The tray against a real StatusNotifier host: the status tray of Xfce's panel, on the test's
// own bus and display.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "main/client_process.hpp"
#include "support/fake_server.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"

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

TEST(TrayHost, xfce_status_tray_takes_the_clients_item) {
  if (!fs::exists(kXfconfd) || !g_find_program_in_path("xfce4-panel")) GTEST_SKIP() << "xfce4-panel is not installed";
  testing::TempHome home;
  home.set_env("NO_COLOR", "1");
  home.set_env("LANG", "C.UTF-8");
  home.set_env("XDG_RUNTIME_DIR", (home.root() / "run").string());
  fs::create_directories(home.root() / "run");
  testing::write_text(home.config_dir() / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", kPanelChannel);
  testing::PrivateBus bus(home);
  testing::Display display(home);
  testing::FakeServer server;
  server.on("GET", "/", testing::Reply::html("<!doctype html><title>Board</title>"));
  Config config;
  config.server = server.url();
  ASSERT_FALSE(save_config(config));

  // The private bus starts nothing by itself: the settings daemon comes first, then the panel.
  testing::Helper xfconfd({kXfconfd}, home.root() / "xfconfd.log");
  ASSERT_TRUE(bus.wait_for_name("org.xfce.Xfconf"));
  testing::Helper panel({"xfce4-panel"}, home.root() / "panel.log");
  ASSERT_TRUE(bus.wait_for_name("org.kde.StatusNotifierWatcher", 60s)) << testing::read_text(home.root() / "panel.log");

  testing::Client client(home.root() / "client.log", {"--hidden"});
  ASSERT_TRUE(client.wait_for_output("local proxy on 127.0.0.1:"));
  std::vector<std::string> items;
  for (int i = 0; i < 600 && items.empty(); ++i) {
    items = registered_items(bus);
    if (items.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(items.size(), 1u) << client.output();
  EXPECT_TRUE(items[0].ends_with("/org/ayatana/NotificationItem/main")) << items[0];
  EXPECT_EQ(client.output().find("tray icon unavailable"), std::string::npos) << client.output();
  EXPECT_TRUE(client.running());

  // For a person to look at: the panel with the client's icon at its right end.
  std::this_thread::sleep_for(2s);
  const char* build = std::getenv("ZELTO_BINARY_DIR");
  const fs::path shot = fs::path(build ? build : ".") / "screenshots" / "tray_xfce_panel.png";
  fs::create_directories(shot.parent_path());
  EXPECT_EQ(std::system(("import -window root '" + shot.string() + "' 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace zelto
