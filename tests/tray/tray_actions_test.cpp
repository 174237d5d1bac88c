// The tray's menu ids acting on a real main window and the live configuration.

#include "tray/tray_actions.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "proxy/proxy.hpp"
#include "service/service.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

// Builds an App with one real window named "main" and a Proxy that is never started. The tests
// call menu_action directly and read the outcome from the web view, the saved file or the shared
// state.
class TrayActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The test thread is the main thread: window work runs at once instead of being posted.
    g_main_context_acquire(g_main_context_default());
    app_.proxy = std::make_shared<Proxy>();
    // Nothing has to listen on this port; it just has to reappear in the addresses the actions
    // build.
    app_.proxy->port = 4321;
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    app_.add_window("main", {GTK_WINDOW(window), view_});
    // A known starting address, so a test can tell a navigation from none.
    webkit_web_view_load_uri(view_, "about:blank");
  }
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  std::string uri() const {
    // The address is null until a load has been requested.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void set_workspace(std::optional<std::string> id) { app_.native.tray_state.lock()->workspace_id = std::move(id); }

  testing::TempHome home_;
  App app_;
  // Owned by the window it was added to, not by the fixture.
  WebKitWebView* view_ = nullptr;
};

// Both items need a workspace id for their path. With "42" the inbox is /w/42/inbox; without an id
// both fall back to the root.
TEST_F(TrayActions, inbox_and_my_tasks_open_the_first_workspace_or_the_root) {
  struct Case {
    std::optional<std::string> workspace;
    std::string id, uri;
  } cases[] = {
      {std::nullopt, "inbox", "http://127.0.0.1:4321/"},
      {std::nullopt, "my-tasks", "http://127.0.0.1:4321/"},
      {"42", "inbox", "http://127.0.0.1:4321/w/42/inbox"},
      {"42", "my-tasks", "http://127.0.0.1:4321/w/42/my-tasks"},
  };
  for (const Case& c : cases) {
    webkit_web_view_load_uri(view_, "about:blank");
    set_workspace(c.workspace);
    menu_action(app_, c.id);
    // No main loop runs between the action and this check, so the address is that of the requested
    // load, whether or not it could ever succeed.
    EXPECT_EQ(uri(), c.uri) << c.id;
    // SetUp does not show the window, so its visibility comes from the action.
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app_.window("main")->window))) << c.id;
  }
}

// What follows the bar in an open-task id is a path, query included, that is appended to the
// gateway's address.
TEST_F(TrayActions, task_and_server_items_navigate_the_main_window) {
  struct Case {
    std::string id, uri;
  } cases[] = {
      {"open-task|/w/w3/board/b9?task=t1", "http://127.0.0.1:4321/w/w3/board/b9?task=t1"},
      {"open-task|", "http://127.0.0.1:4321/"},  // the empty path: the gateway's root
      {"server", "http://127.0.0.1:4321/__zelto/setup"},
  };
  for (const Case& c : cases) {
    webkit_web_view_load_uri(view_, "about:blank");
    menu_action(app_, c.id);
    EXPECT_EQ(uri(), c.uri) << c.id;
  }
}

TEST_F(TrayActions, unknown_ids_do_nothing) {
  set_workspace("42");
  // Near misses of real ids: a missing bar, extra characters, different case, and ids of entries
  // that have no action. Matching on a mere prefix would let some of them through.
  for (const char* id : {"", "open ", "openx", "inbox2", "open-task", "done-task", "hdr-Overdue (3)", "board-t1",
                         "more-Today (9)", "QUIT"}) {
    menu_action(app_, id);
    EXPECT_EQ(uri(), "about:blank") << id;
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(app_.window("main")->window))) << id;
  }
  EXPECT_EQ(*app_.proxy->config.read(), Config{});
}

TEST_F(TrayActions, check_items_flip_and_save_the_live_configuration_whole) {
  {
    // The block ends the write access before menu_action needs the same configuration.
    auto config = app_.proxy->config.write();
    config->server = "https://zelto.example";
    config->notified_update = "0.9.0";
  }
  menu_action(app_, "ask-download");
  // load_config reads the file back, so this proves the change was saved and not just made in
  // memory.
  EXPECT_FALSE(load_config().ask_download_location);
  menu_action(app_, "notifications");
  Config saved = load_config();
  EXPECT_FALSE(saved.notifications);
  EXPECT_FALSE(saved.ask_download_location);
  // Fields the menu does not touch must survive, which would fail if an action saved a fresh
  // configuration with one field changed.
  EXPECT_EQ(saved.notified_update, "0.9.0");
  EXPECT_EQ(saved.server, "https://zelto.example");
  EXPECT_EQ(saved, *app_.proxy->config.read());

  menu_action(app_, "ask-download");
  EXPECT_TRUE(load_config().ask_download_location);
}

TEST_F(TrayActions, notifications_reach_the_running_service) {
  auto service = std::make_shared<Service>();
  *service->notifications_enabled.lock() = true;
  *app_.native.service.lock() = service;
  // One click has to change two places: the saved configuration and the flag that the running
  // service reads.
  menu_action(app_, "notifications");
  EXPECT_FALSE(*service->notifications_enabled.lock());
  EXPECT_FALSE(app_.proxy->config.read()->notifications);
  menu_action(app_, "notifications");
  EXPECT_TRUE(*service->notifications_enabled.lock());
}

// The item carries no wanted state: it turns autostart on or off depending on whether the entry
// exists now.
TEST_F(TrayActions, autostart_item_writes_and_removes_the_entry) {
  const auto entry = home_.config_dir() / "autostart" / "zelto.desktop";
  menu_action(app_, "autostart");
  EXPECT_TRUE(std::filesystem::exists(entry));
  menu_action(app_, "autostart");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// With no tray created, the state must still be stored, because the inbox action takes its
// workspace from there.
TEST_F(TrayActions, a_stored_state_is_kept_without_a_tray) {
  TrayState state{.workspace_id = "7", .unread = 2, .signed_in = true};
  apply_tray_state(app_, state);
  EXPECT_EQ(*app_.native.tray_state.lock(), state);
  menu_action(app_, "inbox");
  EXPECT_EQ(uri(), "http://127.0.0.1:4321/w/7/inbox");
}

}  // namespace
}  // namespace zelto
