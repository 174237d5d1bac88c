// A published state rebuilding the tray in this process, read back the way a tray host reads
// it: the item's tooltip, its pixmap, its menu and the launcher badge; and the item finding its
// way to watchers that come, go and refuse it.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "platform/log.hpp"
#include "support/private_bus.hpp"
#include "support/status_notifier.hpp"
#include "support/temp_home.hpp"
#include "tray/tray_actions.hpp"
#include "tray/tray_icon.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `work` on another thread while this one, the main thread, serves the tray.
template <typename F>
auto on_side(F work) {
  // The async policy forces a real thread. Under the default policy the work could be deferred,
  // wait_for would then keep answering "deferred", and the loop below would spin for good.
  auto result = std::async(std::launch::async, work);
  while (result.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  // An exception thrown by the work surfaces here, on the main thread, where the test can report
  // it.
  return result.get();
}

// Serves the main loop until `ready` holds.
template <typename F>
::testing::AssertionResult serve_until(F ready) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The condition is tested before the deadline, so one that already holds succeeds without a
  // single loop iteration.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << "not within 30 s";
    // The iteration must not block: with no event pending, a blocking one would keep the deadline
    // above from being checked. The short sleep keeps the loop from using a full core.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return ::testing::AssertionSuccess();
}

// GLib keeps the first session bus of a process: each test needs a process of its own, as
// CTest gives it.
class TrayTest : public ::testing::Test {
 protected:
  // The language is set before GTK starts, because gtk_init_check takes the locale from the
  // environment. By now the members below exist, so the private bus is already up when GTK and the
  // tray first look for one.
  void SetUp() override {
    home_.set_env("LANG", "C.UTF-8");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The main thread owns the default context for the whole test, not just during an iteration.
    // Otherwise g_main_context_invoke called from a side thread could acquire the context between
    // two iterations and run its callback over there.
    g_main_context_acquire(g_main_context_default());
  }
  // The tray is dropped while the app, the bus and the context ownership are all still there,
  // since its teardown may need them. The context is released last, on the thread that acquired
  // it.
  void TearDown() override {
    app_.native.tray.lock()->reset();
    g_main_context_release(g_main_context_default());
  }

  // Returns a second owner of the icon held by app_, so a test can query it directly. The pointer
  // may be null, which callers check where they rely on it.
  std::shared_ptr<TrayIcon> start() {
    start_tray(app_, true);
    return *app_.native.tray.lock();
  }

  // Waits on a side thread because the registration is sent by this very process: blocking the
  // main thread would stop the tray from registering. Returns null if no item arrives.
  std::unique_ptr<testing::StatusNotifierItem> item_of(testing::StatusNotifierWatcher& watcher) {
    testing::ItemAddress address;
    if (!on_side([&] { return bool(watcher.wait_for_item(&address)); })) return nullptr;
    return std::make_unique<testing::StatusNotifierItem>(bus_, address);
  }

  // The order of these members matters: bus_ is built from home_, and destruction runs backwards,
  // so the app goes first and the home directory last.
  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
  App app_;
};

// Starts each test with a watcher already on the bus and the item already registered. The watcher
// is a member, so it is constructed before SetUp starts the tray.
class TrayUpdate : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    app_.add_window("main", {GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)), nullptr});
    ASSERT_TRUE(start());
    item_ = item_of(watcher_);
    ASSERT_TRUE(item_);
  }

  // Anything other than exactly one pixmap gives -1, which cannot be mistaken for the 0 of an icon
  // without a dot.
  int red() {
    const auto pixmaps = on_side([&] { return item_->pixmaps(); });
    return pixmaps.size() == 1 ? testing::red_pixels(pixmaps[0]) : -1;
  }
  testing::Tooltip tooltip() {
    return on_side([&] { return item_->tooltip(); });
  }

  testing::StatusNotifierWatcher watcher_{bus_};
  std::unique_ptr<testing::StatusNotifierItem> item_;
};

TEST_F(TrayUpdate, unread_state_dots_the_icon_and_counts_in_tooltip_and_menu) {
  struct Seen {
    std::vector<std::string> signals;
  } seen;
  GDBusConnection* connection = bus_.connect();
  // GLib delivers these signals in the main context of the subscribing thread, here the default
  // one. The callback therefore runs while the main loop is served, and `seen` needs no lock.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer data) {
        static_cast<Seen*>(data)->signals.emplace_back(name);
      },
      &seen, nullptr);
  g_main_context_iteration(nullptr, FALSE);

  // Read before anything is published, this is the baseline: one 32x32 pixmap with no red in it,
  // so red counted later comes from the dot.
  const auto plain = on_side([&] { return item_->pixmaps(); });
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].width, 32);
  EXPECT_EQ(plain[0].height, 32);
  EXPECT_EQ(testing::red_pixels(plain[0]), 0);
  EXPECT_EQ(tooltip().title, "Zelto");

  TrayState state{.workspace_id = "w3", .unread = 3, .signed_in = true};
  // The underscore is there on purpose. Menu labels treat a single one as the mnemonic mark, so
  // "Write_report" has to come out as "Write__report" to be shown as typed.
  state.overdue.push_back({"t1", "Write_report", "b9", "Roadmap", "w3", "Team"});
  apply_tray_state(app_, state);
  // The dot covers 127 of the 32 x 32 = 1024 pixels. The tooltip carries its own copy of the icon,
  // which must show the same dot.
  EXPECT_EQ(red(), 127);
  const testing::Tooltip counted = tooltip();
  EXPECT_EQ(counted.title, "Zelto \u2014 3 unread");
  EXPECT_EQ(counted.body, "");
  ASSERT_EQ(counted.icon.size(), 1u);
  EXPECT_EQ(testing::red_pixels(counted.icon[0]), 127);
  // The count goes into the tooltip's title, while the item's Title property stays the bare name.
  EXPECT_EQ(on_side([&] { return item_->property("Title"); }), "Zelto");
  const auto menu = on_side([&] { return item_->menu(); });
  EXPECT_EQ(testing::labels(menu),
            (std::vector<std::string>{"Open Zelto", "Inbox (3)", "New task\u2026", "---", "Overdue (1)",
                                      "Write__report", "All my tasks", "---", "Notifications", "Ask where to save files",
                                      "Launch at login", "Change server\u2026", "---", "Quit"}));
  const testing::DbusMenuEntry* task = testing::find_entry(menu, "Write__report");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(testing::labels(task->children), (std::vector<std::string>{"Roadmap", "---", "Open", "Mark as done"}));
  // The first line of the task's submenu names its board and is a heading, not a choice, so it is
  // disabled, as is the "Overdue (1)" heading in the main menu.
  EXPECT_FALSE(task->children[0].enabled);
  EXPECT_FALSE(testing::find_entry(menu, "Overdue (1)")->enabled);

  // Signals arrive through the main loop, so they have to be waited for. They are then looked up
  // by name, which leaves their order open.
  ASSERT_TRUE(serve_until([&] { return seen.signals.size() >= 2; }));
  EXPECT_NE(std::find(seen.signals.begin(), seen.signals.end(), "NewIcon"), seen.signals.end());
  EXPECT_NE(std::find(seen.signals.begin(), seen.signals.end(), "NewToolTip"), seen.signals.end());

  // An empty state must undo everything the previous one brought: the dot, the count in the title
  // and the task lines, which takes the menu from 14 top-level entries down to 8.
  apply_tray_state(app_, TrayState{});
  EXPECT_EQ(red(), 0);
  EXPECT_EQ(tooltip().title, "Zelto");
  EXPECT_EQ(on_side([&] { return item_->menu(); }).size(), 8u);
  // The callback holds a pointer to `seen`, so the subscription ends before that local goes out of
  // scope.
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  g_object_unref(connection);
}

// The dot marks the first unread notification already, and goes with the last.
TEST_F(TrayUpdate, the_dot_shows_from_one_unread_on) {
  // The cases run in order against one item, so each also tests the change from the one before. 1
  // and 3 give the same 127 pixels, as the dot does not grow with the count, and the final 1 shows
  // that it returns after being cleared.
  const struct {
    std::int64_t unread;
    int red;
  } cases[] = {{0, 0}, {1, 127}, {3, 127}, {0, 0}, {1, 127}};
  for (const auto& c : cases) {
    apply_tray_state(app_, TrayState{.unread = c.unread, .signed_in = true});
    EXPECT_EQ(red(), c.red) << c.unread << " unread";
  }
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
        // The second argument of Update is the dictionary of properties. g_variant_get_child_value
        // returns a new reference, released below.
        GVariant* properties = g_variant_get_child_value(parameters, 1);
        // These defaults survive if a key is missing or has another type, so an incomplete update
        // would read as {-1, false} and fail the comparison with {4, true}.
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        static_cast<Seen*>(data)->updates.emplace_back(count, visible);
        g_variant_unref(properties);
      },
      &seen, nullptr);
  apply_tray_state(app_, TrayState{.unread = 4, .signed_in = true});
  ASSERT_TRUE(serve_until([&] { return seen.updates.size() >= 1; }));
  EXPECT_EQ(seen.updates.back(), (std::pair<std::int64_t, bool>{4, true}));
  // Each state is awaited before the next is published, so the last recorded update belongs to the
  // state just applied. For the cleared badge only the visibility is checked, not the count.
  apply_tray_state(app_, TrayState{.signed_in = true});
  ASSERT_TRUE(serve_until([&] { return seen.updates.size() >= 2; }));
  EXPECT_FALSE(seen.updates.back().second) << "the badge is cleared";
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  g_object_unref(connection);
}

TEST_F(TrayUpdate, french_tooltip_and_inbox_line) {
  // The tray was started under C.UTF-8 in SetUp. Changing LANG now shows that the language is
  // looked up when a state is applied, not fixed at start.
  home_.set_env("LANG", "fr_FR.UTF-8");
  apply_tray_state(app_, TrayState{.unread = 3, .signed_in = true});
  EXPECT_EQ(tooltip().title, "Zelto \u2014 3 non lue(s)");
  const auto menu = on_side([&] { return item_->menu(); });
  EXPECT_NE(testing::find_entry(menu, "Boîte de réception (3)"), nullptr);
  EXPECT_NE(testing::find_entry(menu, "Rien à rendre aujourd\u2019hui"), nullptr);
}

// A click as a host sends it, on an entry's id, acts on the main thread; the menu follows.
TEST_F(TrayUpdate, a_click_over_dbusmenu_reaches_the_menu_action) {
  // The action's effect is visible as an autostart entry inside the temporary home, so the user's
  // own session is not touched.
  const fs::path entry = home_.config_dir() / "autostart" / "zelto.desktop";
  ASSERT_TRUE(on_side([&] { return bool(item_->click("Launch at login")); }));
  ASSERT_TRUE(serve_until([&] { return fs::exists(entry); }));
  EXPECT_TRUE(on_side([&] {
    // Creating the file and updating the menu are separate steps, so the menu is awaited too. A
    // toggle state of 1 means the box is ticked.
    return bool(item_->wait_for_menu([](const auto& entries) {
      const testing::DbusMenuEntry* item = testing::find_entry(entries, "Launch at login");
      return item && item->toggle_state == 1;
    }));
  }));
}

// Listing /proc/self/fd opens a descriptor of its own, which is counted as well. It adds the same
// to each call, so the results can be compared with each other.
std::size_t entries(const char* dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// AddressSanitizer keeps freed memory out of use for a while: memory is measured without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
constexpr bool kMemoryMeasured = !__has_feature(address_sanitizer);
#else
constexpr bool kMemoryMeasured = true;
#endif

// Reads the resident size from a line such as "VmRSS:   20480 kB": the prefix is 6 characters
// long, and stol skips the blanks and stops at the unit, giving 20480. Returns -1 if there is no
// such line.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A long day of published states, a host reading after each: nothing grows per state.
TEST_F(TrayUpdate, many_states_leave_descriptors_threads_and_memory_as_they_were) {
  auto publish = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // The unread count cycles through 0, 1 and 2, so the icon keeps switching between plain and
      // dotted, while ten tasks give the menu something to rebuild each time.
      TrayState state{.workspace_id = "w3", .unread = i % 3, .signed_in = true};
      for (int t = 0; t < 10; ++t) state.today.push_back({"t" + std::to_string(t), "Task", "b", "Board", "w3", "Team"});
      apply_tray_state(app_, state);
      // A host's read is mixed in at i = 0, 10, 20 and so on, which makes 100 reads in a run of
      // 1000 rounds.
      if (i % 10 == 0) on_side([&] { return item_->tooltip(); });
    }
    // Work still queued is finished before anything is measured, so that it does not count as
    // growth.
    serve_until([] { return !g_main_context_pending(nullptr); });
  };
  // The first 100 rounds are a warm-up: caches and helper threads created on first use must exist
  // before the baseline is taken.
  publish(100);
  const std::size_t descriptors = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  const long memory = resident_kib();
  publish(1000);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  if (kMemoryMeasured) {
    // The limit is 1024 KiB. Keeping one 4 KiB pixmap per state would add about 4000 KiB over 1000
    // rounds and clearly exceed it.
    EXPECT_LT(resident_kib() - memory, 1024) << "KiB more after 1000 states (a 32x32 pixmap is 4 KiB)";
  }
}

using TrayRegistration = TrayTest;

// Without a watcher (an XEmbed tray) the status icon stands in, until a watcher comes.
TEST_F(TrayRegistration, a_watcher_that_comes_later_gets_the_item) {
  auto tray = start();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(serve_until([&] { return tray->status_icon_visible(); }));
  EXPECT_FALSE(tray->hosted());
  // Published while no watcher exists. The item registered later must still show this state, not
  // an empty one.
  apply_tray_state(app_, TrayState{.unread = 1, .signed_in = true});

  testing::StatusNotifierWatcher watcher(bus_);
  auto item = item_of(watcher);
  ASSERT_TRUE(item);
  EXPECT_EQ(on_side([&] { return item->tooltip(); }).title, "Zelto \u2014 1 unread");
  ASSERT_TRUE(serve_until([&] { return tray->hosted(); }));
  EXPECT_FALSE(tray->status_icon_visible()) << "shown once, not twice";
}

// The status icon's menu, opened as an XEmbed tray does on a click, acts like the item's.
TEST_F(TrayRegistration, the_status_icons_menu_acts) {
  auto tray = start();
  ASSERT_TRUE(serve_until([&] { return tray->status_icon_visible(); }));
  apply_tray_state(app_, TrayState{.unread = 2, .signed_in = true});
  GtkStatusIcon* icon = tray->status_icon();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, "Zelto \u2014 2 unread");
  g_free(tooltip);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_emit_by_name(icon, "popup-menu", 3u, guint(GDK_CURRENT_TIME));
  // The popup is found by searching: GTK puts an open menu in a toplevel window of its own, as
  // that window's only child. The line "Inbox (2)" identifies the right menu and proves that it
  // reflects the published state.
  GtkMenuItem* item = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window && !item; window = window->next) {
    GtkWidget* child = GTK_IS_BIN(window->data) ? gtk_bin_get_child(GTK_BIN(window->data)) : nullptr;
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* entry = items; entry && !item; entry = entry->next)
      if (GTK_IS_MENU_ITEM(entry->data) && g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data)), "Inbox (2)") == 0)
        item = GTK_MENU_ITEM(entry->data);
    g_list_free(items);
  }
  g_list_free(toplevels);
  ASSERT_NE(item, nullptr) << "no open menu with the line Inbox (2)";
  const fs::path entry = home_.config_dir() / "autostart" / "zelto.desktop";
  // The Inbox line served to find the menu; its parent gives all the lines, among them the one to
  // activate. g_strcmp0 accepts a null label, and g_list_free frees the list but not the widgets.
  GList* siblings = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(item))));
  for (GList* sibling = siblings; sibling; sibling = sibling->next)
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(sibling->data)), "Launch at login") == 0)
      gtk_menu_item_activate(GTK_MENU_ITEM(sibling->data));
  g_list_free(siblings);
  EXPECT_TRUE(serve_until([&] { return fs::exists(entry); }));
}

// A panel that restarts brings a new watcher, which gets the item again.
TEST_F(TrayRegistration, a_restarted_watcher_gets_the_item_back) {
  std::optional<testing::StatusNotifierWatcher> watcher(std::in_place, bus_);
  auto tray = start();
  ASSERT_TRUE(item_of(*watcher));
  ASSERT_TRUE(serve_until([&] { return tray->hosted(); }));
  watcher.reset();
  // Waiting for the status icon proves that the tray has noticed the loss. Only then does the new
  // watcher appear, so being hosted again below cannot be a leftover of the first one.
  ASSERT_TRUE(serve_until([&] { return tray->status_icon_visible(); }));
  watcher.emplace(bus_);
  auto item = item_of(*watcher);
  ASSERT_TRUE(item);
  EXPECT_EQ(on_side([&] { return item->property("Id"); }), "main");
  ASSERT_TRUE(serve_until([&] { return tray->hosted() && !tray->status_icon_visible(); }));
}

// A refusal is logged once; the next watcher is asked again.
TEST_F(TrayRegistration, a_refusing_watcher_is_retried_when_the_watcher_changes) {
  std::vector<std::string> warnings;
  const int sink = log::add_sink([&](log::Level level, std::string_view, std::string_view message) {
    if (level == log::Level::warn) warnings.emplace_back(message);
  });
  std::optional<testing::StatusNotifierWatcher> watcher(std::in_place, bus_,
                                                        testing::StatusNotifierWatcher::Answer::refuse);
  auto tray = start();
  ASSERT_TRUE(on_side([&] { return bool(watcher->wait_for_registrations(1)); }));
  ASSERT_TRUE(serve_until([&] { return warnings.size() == 1 && tray->status_icon_visible(); }));
  EXPECT_NE(warnings[0].find("not now"), std::string::npos) << warnings[0];

  // emplace destroys the old watcher before it builds the new one, so the tray sees one go and
  // another come. The wait below concerns the new object, so 1 means that this second watcher was
  // asked as well.
  watcher.emplace(bus_, testing::StatusNotifierWatcher::Answer::refuse);
  ASSERT_TRUE(on_side([&] { return bool(watcher->wait_for_registrations(1)); }));
  watcher.emplace(bus_);
  ASSERT_TRUE(item_of(*watcher));
  ASSERT_TRUE(serve_until([&] { return tray->hosted(); }));
  // Two watchers refused, yet one warning is expected in total.
  EXPECT_EQ(warnings.size(), 1u) << "logged once";
  log::remove_sink(sink);
}

}  // namespace
}  // namespace zelto
