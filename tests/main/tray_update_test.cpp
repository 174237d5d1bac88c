// A published state rebuilding the tray in this process, read back the way a tray host reads
// it: the item's title, its picture file, its menu and the launcher badge.

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "context/app_context.hpp"
#include "main/status_notifier.hpp"
#include "main/tray_actions.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"
#include "tray/tray_icon.hpp"

// Holds back the answer to the next asynchronous request for a bus connection by a second.
// Only the indicator library makes one in the test below (GIO's own calls are bound inside GIO);
// the test program exports this symbol, so that the library, loaded at run time, calls it.
static std::atomic<bool> hold_next_bus_get{false};

namespace {
struct HeldBusAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result = nullptr;
};

gboolean give_held_answer(gpointer data) {
  auto* held = static_cast<HeldBusAnswer*>(data);
  held->callback(nullptr, held->result, held->data);
  g_object_unref(held->result);
  delete held;
  return G_SOURCE_REMOVE;
}

void hold_answer(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<HeldBusAnswer*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1000, give_held_answer, data);
}
}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (hold_next_bus_get.exchange(false))
    real(type, cancellable, hold_answer, new HeldBusAnswer{callback, data});
  else
    real(type, cancellable, callback, data);
}

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `work` on another thread while this one, the main thread, serves the tray.
template <typename F>
auto on_side(F work) {
  auto result = std::async(std::launch::async, work);
  while (result.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return result.get();
}

// GLib keeps the first runtime directory and session bus of a process: each test needs a process
// of its own, as CTest gives it.
class TrayUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_env("LANG", "C.UTF-8");
    home_.set_env("XDG_RUNTIME_DIR", (home_.root() / "run").string());
    fs::create_directories(home_.root() / "run");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    g_main_context_acquire(g_main_context_default());
    app_.add_window("main", {GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)), nullptr});
    start_tray(app_, true);
    ASSERT_TRUE(*app_.native.tray.lock());
    testing::ItemAddress address;
    ASSERT_TRUE(on_side([&] { return bool(watcher_.wait_for_item(&address)); }));
    item_ = std::make_unique<testing::StatusNotifierItem>(bus_, address);
  }
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  fs::path picture() {
    return on_side([&] { return fs::path(item_->property("IconThemePath")) / (item_->property("IconName") + ".png"); });
  }

  static int red_pixels(const fs::path& png) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!pixbuf) return -1;
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int red = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        if (p[0] == 229 && p[1] == 72 && p[2] == 77) ++red;
      }
    g_object_unref(pixbuf);
    return red;
  }

  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
  testing::StatusNotifierWatcher watcher_{bus_};
  App app_;
  std::unique_ptr<testing::StatusNotifierItem> item_;
};

TEST_F(TrayUpdate, unread_state_dots_the_icon_and_counts_in_title_and_menu) {
  const fs::path plain = picture();
  EXPECT_EQ(red_pixels(plain), 0);
  TrayState state{.workspace_id = "w3", .unread = 3, .signed_in = true};
  state.overdue.push_back({"t1", "Write_report", "b9", "Roadmap", "w3", "Team"});
  apply_tray_state(app_, state);

  const fs::path dotted = picture();
  EXPECT_NE(dotted, plain) << "a fresh file name, so the host reloads it";
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(red_pixels(dotted), 127);
  EXPECT_EQ(on_side([&] { return item_->property("Title"); }), "Zelto \u2014 3 unread");
  const auto menu = on_side([&] { return item_->menu(); });
  EXPECT_EQ(testing::labels(menu),
            (std::vector<std::string>{"Open Zelto", "Inbox (3)", "New task\u2026", "---", "Overdue (1)",
                                      "Write__report", "All my tasks", "---", "Notifications", "Ask where to save files",
                                      "Launch at login", "Change server\u2026", "---", "Quit"}));
  const testing::DbusMenuEntry* task = testing::find_entry(menu, "Write__report");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(testing::labels(task->children), (std::vector<std::string>{"Roadmap", "---", "Open", "Mark as done"}));
  EXPECT_FALSE(task->children[0].enabled);

  apply_tray_state(app_, TrayState{});
  EXPECT_EQ(red_pixels(picture()), 0);
  EXPECT_EQ(on_side([&] { return item_->property("Title"); }), "Zelto");
  EXPECT_EQ(on_side([&] { return item_->menu(); }).size(), 8u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& file : fs::directory_iterator(picture().parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "old pictures are removed";
}

// libunity announces the count on the bus as the launcher entry's Update signal.
TEST_F(TrayUpdate, unread_count_goes_to_the_launcher_badge) {
  struct Seen {
    std::vector<std::pair<std::int64_t, bool>> updates;
  } seen;
  GDBusConnection* connection = bus_.connect();
  testing::request_name(connection, "com.canonical.Unity");  // a launcher is listening
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
        GVariant* properties = g_variant_get_child_value(parameters, 1);
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        static_cast<Seen*>(data)->updates.emplace_back(count, visible);
        g_variant_unref(properties);
      },
      &seen, nullptr);
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 300 && seen.updates.size() < n; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(10ms);
    }
  };
  apply_tray_state(app_, TrayState{.unread = 4, .signed_in = true});
  wait_for(1);
  ASSERT_FALSE(seen.updates.empty());
  EXPECT_EQ(seen.updates.back(), (std::pair<std::int64_t, bool>{4, true}));
  apply_tray_state(app_, TrayState{.signed_in = true});
  wait_for(2);
  EXPECT_FALSE(seen.updates.back().second) << "the badge is cleared";
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  g_object_unref(connection);
}

TEST_F(TrayUpdate, french_tooltip_and_inbox_line) {
  home_.set_env("LANG", "fr_FR.UTF-8");
  apply_tray_state(app_, TrayState{.unread = 3, .signed_in = true});
  EXPECT_EQ(on_side([&] { return item_->property("Title"); }), "Zelto \u2014 3 non lue(s)");
  const auto menu = on_side([&] { return item_->menu(); });
  EXPECT_NE(testing::find_entry(menu, "Boîte de réception (3)"), nullptr);
  EXPECT_NE(testing::find_entry(menu, "Rien à rendre aujourd\u2019hui"), nullptr);
}

// The indicator library watches for the tray host and then asks for its bus connection; on a
// loaded machine the host's answer now and then comes first. It then never registers its item,
// nor lets go of that item, which keeps the object path the item made again needs.
TEST(TrayRegistration, item_that_learned_of_the_host_before_its_bus_is_made_again_and_registers) {
  testing::TempHome home;
  home.set_env("XDG_RUNTIME_DIR", (home.root() / "run").string());
  fs::create_directories(home.root() / "run");
  testing::PrivateBus bus(home);
  testing::StatusNotifierWatcher watcher(bus);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_main_context_acquire(g_main_context_default());
  const TrayImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 255)};
  hold_next_bus_get = true;
  auto made = TrayIcon::create("main", image, "Zelto", GTK_MENU(gtk_menu_new()));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TrayIcon>>(made)) << std::get<std::string>(made);
  EXPECT_FALSE(hold_next_bus_get) << "the library asked for no connection of its own";

  testing::ItemAddress address;
  ASSERT_TRUE(on_side([&] { return bool(watcher.wait_for_item(&address)); }));
  EXPECT_EQ(address.path, "/org/ayatana/NotificationItem/main");
  testing::StatusNotifierItem item(bus, address);
  EXPECT_EQ(on_side([&] { return item.property("Title"); }), "Zelto");
  made = std::string();
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace zelto
