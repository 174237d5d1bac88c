// The real `zelto` binary's tray as a desktop's StatusNotifier host sees it: the item that
// registers with the watcher, its properties, and its menu over com.canonical.dbusmenu.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "support/client_process.hpp"
#include "support/fake_server.hpp"
#include "support/private_bus.hpp"
#include "support/status_notifier.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DbusMenuEntry;

// Runs the client as a separate process against a fake server and a private session bus, and
// checks its tray only from outside: over D-Bus, in the client's output and on disk. SetUp
// prepares the environment, the saved config and the server's start page. Each test then makes its
// own changes and calls start() and item(), in that order, since an item can register only once a
// client runs. Clicks go out through the item, and tests that expect a new menu poll for it,
// because the client rebuilds it in its own time.
class TrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_env("NO_COLOR", "1");
    home_.set_env("LANG", "C.UTF-8");
    home_.set_env("XDG_RUNTIME_DIR", (home_.root() / "run").string());
    fs::create_directories(home_.root() / "run");
    Config config;
    config.server = server_.url();
    // save_config returns something that tests true on failure, so false here means the config was
    // written.
    ASSERT_FALSE(save_config(config));
    server_.on("GET", "/", testing::Reply::html("<!doctype html><title>Board</title><h1>Zelto board</h1>"));
  }

  // Returns once the client has logged its proxy address. The check is EXPECT because gtest's
  // ASSERT macros need a function returning void; a client that never gets ready is still returned
  // and the test goes on.
  std::unique_ptr<testing::Client> start() {
    auto client = std::make_unique<testing::Client>(home_.root() / "client.log", std::vector<std::string>{"--hidden"});
    EXPECT_TRUE(client->wait_for_output("local proxy on 127.0.0.1:"));
    return client;
  }

  // The registered item, once its menu has come up.
  std::unique_ptr<testing::StatusNotifierItem> item() {
    testing::ItemAddress address;
    EXPECT_TRUE(watcher_.wait_for_item(&address));
    auto item = std::make_unique<testing::StatusNotifierItem>(bus_, address);
    EXPECT_TRUE(item->wait_for_menu([](const auto& entries) { return !entries.empty(); }));
    return item;
  }

  // The order matters: the bus and display are built from home_, and the watcher from bus_.
  // Destruction runs in reverse, so the watcher goes before its bus and home_ goes last. The
  // client is a local of the test body and ends before all of them.
  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
  testing::Display display_{home_};
  testing::StatusNotifierWatcher watcher_{bus_};
  testing::FakeServer server_;
};

TEST_F(TrayEndToEnd, item_registers_with_its_id_title_icon_and_tooltip) {
  auto client = start();
  testing::ItemAddress address;
  ASSERT_TRUE(watcher_.wait_for_item(&address));
  EXPECT_TRUE(address.service.starts_with("org.kde.StatusNotifierItem-")) << address.service;
  auto tray = item();
  EXPECT_EQ(tray->property("Id"), "main");
  EXPECT_EQ(tray->property("Category"), "ApplicationStatus");
  EXPECT_EQ(tray->property("Title"), "Zelto");
  EXPECT_EQ(tray->property("Status"), "Active");
  EXPECT_EQ(tray->property("IconName"), "");
  EXPECT_TRUE(tray->flag("ItemIsMenu"));
  const auto pixmaps = tray->pixmaps();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(pixmaps[0].height, 32);
  // Four bytes a pixel: 32 * 32 * 4 = 4096. The unsigned 32u keeps the comparison with size() free
  // of mixed signs.
  EXPECT_EQ(pixmaps[0].argb.size(), 32u * 32 * 4);
  EXPECT_EQ(testing::red_pixels(pixmaps[0]), 0);
  const testing::Tooltip tooltip = tray->tooltip();
  EXPECT_EQ(tooltip.title, "Zelto");
  EXPECT_EQ(tooltip.body, "");
  for (const auto& file : fs::recursive_directory_iterator(home_.root()))
    EXPECT_NE(file.path().extension(), ".png") << "no pictures on disk: " << file.path();
  EXPECT_TRUE(client->running());
}

TEST_F(TrayEndToEnd, signed_out_menu_in_english) {
  auto client = start();
  auto tray = item();
  const auto entries = tray->menu();
  EXPECT_EQ(testing::labels(entries), (std::vector<std::string>{"Open Zelto", "---", "Notifications",
                                                                "Ask where to save files", "Launch at login",
                                                                "Change server\u2026", "---", "Quit"}));
  // Stops the test before the indexing below if the menu is short. It also counts entries that
  // labels() would leave out as hidden, so positions 2 to 4 match the label list above.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[2].toggle_state, 1);  // notifications on by default
  EXPECT_EQ(entries[3].toggle_state, 1);
  EXPECT_EQ(entries[4].toggle_state, 0);  // no autostart entry
}

TEST_F(TrayEndToEnd, signed_out_menu_in_french) {
  // Replaces the LANG from SetUp, and has to come before start() because a process receives its
  // environment at launch. start() still waits for the English log line, so this test also relies
  // on the log staying untranslated.
  home_.set_env("LANG", "fr_FR.UTF-8");
  auto client = start();
  auto tray = item();
  EXPECT_EQ(testing::labels(tray->menu()),
            (std::vector<std::string>{"Ouvrir Zelto", "---", "Notifications", "Demander où enregistrer les fichiers",
                                      "Lancer à l\u2019ouverture de session", "Changer de serveur\u2026", "---",
                                      "Quitter"}));
}

TEST_F(TrayEndToEnd, quit_ends_the_client_with_0) {
  auto client = start();
  auto tray = item();
  ASSERT_NE(testing::find_entry(tray->menu(), "Quit"), nullptr);
  (void)tray->click("Quit");  // the client may be gone before it answers the click
  int status = -1;
  ASSERT_TRUE(client->wait_for_exit(&status));
  // An exit code means something only after a normal exit; a client killed by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TrayEndToEnd, launch_at_login_writes_the_entry_and_the_menu_follows) {
  auto client = start();
  auto tray = item();
  const fs::path entry = home_.config_dir() / "autostart" / "zelto.desktop";
  ASSERT_TRUE(tray->click("Launch at login"));
  EXPECT_TRUE(tray->wait_for_menu([](const auto& entries) {
    const DbusMenuEntry* item = testing::find_entry(entries, "Launch at login");
    return item && item->toggle_state == 1;
  }));
  // Checked only after the menu shows the mark, so the client must have written the file by the
  // time it publishes the checked state.
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = testing::read_text(entry);
  // The leading space and the newline make --hidden a whole argument at the end of its line.
  EXPECT_NE(text.find(" --hidden\n"), std::string::npos) << text;
  ASSERT_TRUE(tray->click("Launch at login"));
  EXPECT_TRUE(tray->wait_for_menu([](const auto& entries) {
    const DbusMenuEntry* item = testing::find_entry(entries, "Launch at login");
    return item && item->toggle_state == 0;
  }));
  // Unchecking must delete the entry, not just mark it as disabled.
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(TrayEndToEnd, launch_at_login_that_cannot_be_written_warns_and_stays_unchecked) {
  // A regular file with the folder's name makes creating the entry fail whatever the user's
  // rights, which a read-only folder would not do for root.
  testing::write_text(home_.config_dir() / "autostart", "a file where the folder goes");
  auto client = start();
  auto tray = item();
  ASSERT_TRUE(tray->click("Launch at login"));
  EXPECT_TRUE(client->wait_for_output("WARN zelto: autostart: "));
  // A later click's menu is built after the failed one's.
  ASSERT_TRUE(tray->click("Ask where to save files"));
  // This entry starts at 1, so reading 0 proves the menu was built after the second click, and
  // therefore after the failed one.
  const auto rebuilt = [](const auto& entries) {
    const DbusMenuEntry* item = testing::find_entry(entries, "Ask where to save files");
    return item && item->toggle_state == 0;
  };
  ASSERT_TRUE(tray->wait_for_menu(rebuilt));
  // Kept in a local because find_entry returns a pointer into the vector it searched.
  const auto menu = tray->menu();
  const DbusMenuEntry* autostart = testing::find_entry(menu, "Launch at login");
  ASSERT_NE(autostart, nullptr);
  EXPECT_EQ(autostart->toggle_state, 0);
  EXPECT_TRUE(fs::is_regular_file(home_.config_dir() / "autostart"));
}

TEST_F(TrayEndToEnd, notifications_item_saves_the_flag) {
  auto client = start();
  auto tray = item();
  ASSERT_TRUE(tray->click("Notifications"));
  EXPECT_TRUE(tray->wait_for_menu([](const auto& entries) {
    const DbusMenuEntry* item = testing::find_entry(entries, "Notifications");
    return item && item->toggle_state == 0;
  }));
  EXPECT_FALSE(load_config().notifications);
  // Saving one flag must leave the rest of the config as SetUp wrote it.
  EXPECT_EQ(load_config().server, server_.url());
}

// The autostart entry's own command line: the client comes up in the tray, window hidden.
TEST_F(TrayEndToEnd, started_hidden_the_client_is_in_the_tray) {
  auto client = start();
  auto tray = item();
  EXPECT_EQ(tray->property("Status"), "Active");
  EXPECT_TRUE(client->running());
}

// The background service fills the tray with the user's due tasks.
TEST_F(TrayEndToEnd, mark_as_done_from_the_menu_reaches_the_server) {
  // The replies are set before start() so that the client's first requests already find a
  // signed-in user. They chain: workspace w3 leads to its my_tasks path, and task t1 to the PUT
  // path.
  server_.on("GET", "/api/auth/me", testing::Reply::json(R"({"authenticated":true})"));
  server_.on("GET", "/api/user/notifications", testing::Reply::json(R"({"events":[]})"));
  server_.on("GET", "/api/workspaces", testing::Reply::json(R"({"workspaces":[{"id":"w3","name":"Team"}]})"));
  server_.on("GET", "/api/notifications", testing::Reply::json("[]"));
  // A due date in 2000 is past on any plausible clock, so this single task gives "Overdue (1)".
  server_.on("GET", "/api/workspaces/w3/my_tasks",
             testing::Reply::json(R"({"tasks":[{"id":"t1","title":"Write report","due_date":"2000-01-01T00:00:00Z",)"
                                  R"("board_id":"b9","board_name":"Roadmap"}]})"));
  server_.on("PUT", "/api/boards/tasks/t1/toggle_validation", testing::Reply::json("{}"));
  auto client = start();
  auto tray = item();
  // item() accepts any menu that isn't empty, including one built before the tasks arrive, so the
  // test waits for the task itself.
  ASSERT_TRUE(tray->wait_for_menu([](const auto& entries) { return testing::find_entry(entries, "Write report"); }));
  const auto entries = tray->menu();
  EXPECT_NE(testing::find_entry(entries, "Overdue (1)"), nullptr);
  // With one task there is one such label to find, even inside a submenu, so the click can only
  // concern t1.
  ASSERT_TRUE(tray->click("Mark as done"));
  testing::RecordedRequest put;
  ASSERT_TRUE(server_.wait_for_request("PUT", "/api/boards/tasks/t1/toggle_validation", 30s, &put));
  EXPECT_EQ(put.body, "{}");
}

}  // namespace
}  // namespace zelto
