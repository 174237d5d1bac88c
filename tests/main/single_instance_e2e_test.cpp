// Later launches while the client runs: two real processes on the test's private bus. The
// second hands its arguments to the first and ends; the first acts on them.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/config.hpp"
#include "platform/xdg.hpp"
#include "support/client_fixture.hpp"
#include "support/notification_server.hpp"
#include "support/portal_double.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = "app.zelto.desktop.SingleInstance";
constexpr const char* kQuickAddTitle = "New task — Zelto";

class SingleInstance : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    configure();
    server_.on("GET", "/", testing::Reply::html(page("")));
    // What the quick-add page asks for when it opens.
    server_.on("GET", "/api/auth/me", testing::Reply::json(R"({"user":{"id":1}})"));
    server_.on("GET", "/api/workspaces", testing::Reply::json(R"({"workspaces":[]})"));
  }

  // The running client, its main window shown.
  std::unique_ptr<testing::Client> start_first(std::vector<std::string> args = {}) {
    auto first = start(std::move(args));
    EXPECT_TRUE(bus_.wait_for_name(kName));
    // Booted: the view holds the gateway's cookie and shows the server's page.
    EXPECT_TRUE(server_.wait_for_request("GET", "/", 30s));
    EXPECT_EQ(x11_.find("Zelto").size(), 1u);
    return first;
  }

  // A later launch with `args`: it ends by itself with status 0.
  ::testing::AssertionResult launch_again(std::vector<std::string> args) {
    testing::Client second(home_.root() / "second.log", std::move(args));
    int status = -1;
    if (auto ended = second.wait_for_exit(&status); !ended) return ended << ":\n" << second.output();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return ::testing::AssertionFailure() << "status " << status << ":\n" << second.output();
    return ::testing::AssertionSuccess();
  }

  std::string second_output() const {
    const fs::path log = home_.root() / "second.log";
    return fs::exists(log) ? testing::read_text(log) : "";
  }

  void hide_main_window() {
    ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
    x11_.request_close("Zelto");
    ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  }

  // The quick-add page asks the server on its window's behalf, with its own address, which
  // carries the title, as the referrer; the background service asks without one.
  ::testing::AssertionResult quick_add_page_asked(const std::string& address_end) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& request : server_.requests())
        if (request.header("referer").value_or("").ends_with(address_end)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "no request from the quick-add page at " << address_end;
  }

  // The only client: one main window, one gateway, and the later launch started neither.
  void expect_one_client(testing::Client& first) {
    EXPECT_TRUE(first.running());
    EXPECT_EQ(x11_.find("Zelto").size(), 1u);
    EXPECT_EQ(second_output().find("local proxy on"), std::string::npos) << second_output();
  }
};

TEST_F(SingleInstance, later_launch_with_a_new_task_opens_the_running_clients_quick_add_with_its_title) {
  auto first = start_first();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  ASSERT_TRUE(launch_again({"--new-task", "Buy milk"}));
  EXPECT_TRUE(x11_.wait_until_viewable(kQuickAddTitle, true));
  EXPECT_TRUE(quick_add_page_asked("/__zelto/quick-add?title=Buy+milk"));
  expect_one_client(*first);
}

TEST_F(SingleInstance, plain_later_launch_shows_the_main_window_closed_to_the_tray) {
  auto first = start_first();
  hide_main_window();
  ASSERT_TRUE(launch_again({}));
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  expect_one_client(*first);
}

TEST_F(SingleInstance, later_launch_with_a_link_navigates_the_main_window) {
  server_.on("GET", "/w/12/board/3", testing::Reply::html(page("")));
  auto first = start_first();
  hide_main_window();
  ASSERT_TRUE(launch_again({"zelto://w/12/board/3?task=9"}));
  testing::RecordedRequest board;
  ASSERT_TRUE(server_.wait_for_request("GET", "/w/12/board/3", 30s, &board));
  EXPECT_EQ(board.query, "task=9");
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  expect_one_client(*first);
}

// A later launch that asks for a page shows the main window on that page of the first
// workspace, or on "/" while no workspace is known.
struct PageCase {
  const char* name;
  const char* option;
  const char* workspaces;  // the server's answer
  const char* read_after;  // what the background service asks once it has passed them on
  const char* path;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kTwoWorkspaces = R"({"workspaces":[{"id":"42","name":"Team"},{"id":"7","name":"Other"}]})";

class LaterLaunchPage : public SingleInstance, public ::testing::WithParamInterface<PageCase> {};

TEST_P(LaterLaunchPage, shows_the_main_window_on_that_page) {
  const PageCase& c = GetParam();
  server_.on("GET", "/api/auth/me", testing::Reply::json(R"({"authenticated":true,"user":{"id":"u1"}})"));
  server_.on("GET", "/api/workspaces", testing::Reply::json(c.workspaces));
  server_.on("GET", c.path, testing::Reply::html(page("")));
  auto first = start_first();
  ASSERT_TRUE(server_.wait_for_request("GET", c.read_after, 30s));
  hide_main_window();
  server_.clear_requests();
  ASSERT_TRUE(launch_again({c.option}));
  EXPECT_TRUE(server_.wait_for_request("GET", c.path, 30s));
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  expect_one_client(*first);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LaterLaunchPage,
    ::testing::Values(PageCase{"inbox", "--inbox", kTwoWorkspaces, "/api/releases", "/w/42/inbox"},
                      PageCase{"my_tasks", "--my-tasks", kTwoWorkspaces, "/api/releases", "/w/42/my-tasks"},
                      PageCase{"inbox_before_a_workspace_is_known", "--inbox", R"({"workspaces":[]})",
                               "/api/workspaces", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every road that shows the main window also brings it back from minimised, and a window
// closed to the tray while minimised comes back shown, not as an icon.
enum class Road { later_launch, notification_click, show_shortcut };
const char* name_of(Road road) {
  switch (road) {
    case Road::later_launch: return "later_launch";
    case Road::notification_click: return "notification_click";
    case Road::show_shortcut: return "show_shortcut";
  }
  return "";
}
void PrintTo(Road road, std::ostream* os) { *os << name_of(road); }

class MinimisedMainWindow : public SingleInstance, public ::testing::WithParamInterface<std::tuple<Road, bool>> {
 protected:
  testing::NotificationServer notifications_{bus_};
  testing::PortalDouble portal_{bus_};
};

TEST_P(MinimisedMainWindow, is_shown_again) {
  const auto [road, then_closed] = GetParam();
  // A notification to click: the page adds a task through the quick-add route as it loads.
  if (road == Road::notification_click)
    server_.on("GET", "/",
               testing::Reply::html(page("fetch('/__zelto/quick-add/done', {method: 'POST',"
                                         " body: JSON.stringify({title: 'Buy milk'})});")));
  auto first = start_first();
  std::uint32_t notification = 0;
  if (road == Road::notification_click) {
    ASSERT_TRUE(notifications_.wait_for_calls(1, 30s));
    notification = notifications_.calls().front().id;
  }
  if (road == Road::show_shortcut) {
    ASSERT_TRUE(first->wait_for_output("INFO zelto::shortcuts::portal: global shortcuts registered"));
  }
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.minimise("Zelto");
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  if (then_closed) {
    ASSERT_TRUE(x11_.close_and_wait_until_withdrawn("Zelto"));
  }

  switch (road) {
    case Road::later_launch: ASSERT_TRUE(launch_again({})); break;
    case Road::notification_click: notifications_.invoke_action(notification, "default"); break;
    case Road::show_shortcut: portal_.activate("show"); break;
  }
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  // What a window manager reads as the window is mapped: an icon stays in the task bar.
  EXPECT_FALSE(x11_.asks_to_be_iconic("Zelto"));
  expect_one_client(*first);
}

INSTANTIATE_TEST_SUITE_P(Roads, MinimisedMainWindow,
                         ::testing::Combine(::testing::Values(Road::later_launch, Road::notification_click,
                                                              Road::show_shortcut),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(name_of(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_then_closed_to_the_tray" : "");
                         });

// As the desktop starts the zelto:// handler for a link clicked in a browser: the launcher
// entry's command, with the link.
TEST_F(SingleInstance, link_opened_through_the_launcher_entry_reaches_the_running_client) {
  const char* source = std::getenv("ZELTO_SOURCE_DIR");
  ASSERT_TRUE(source);
  // The entry's command is found on the PATH, as an installed one would be.
  home_.set_env("PATH", testing::binary_dir().string() + ":" + std::getenv("PATH"));
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename((fs::path(source) / "data" / "zelto.desktop").c_str());
  ASSERT_TRUE(entry);
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(entry));
  ASSERT_TRUE(types && g_strv_contains(types, "x-scheme-handler/zelto"));
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(entry)));

  server_.on("GET", "/w/7/inbox", testing::Reply::html(page("")));
  auto first = start_first();
  hide_main_window();
  GList* links = g_list_append(nullptr, const_cast<char*>("zelto://w/7/inbox"));
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(G_APP_INFO(entry), links, nullptr, &error);
  g_list_free(links);
  g_object_unref(entry);
  ASSERT_TRUE(launched) << error->message;
  EXPECT_TRUE(server_.wait_for_request("GET", "/w/7/inbox", 30s));
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  EXPECT_EQ(x11_.find("Zelto").size(), 1u);
}

TEST_F(SingleInstance, later_launch_with_a_foreign_link_only_shows_the_window_and_warns) {
  auto first = start_first();
  hide_main_window();
  server_.clear_requests();
  ASSERT_TRUE(launch_again({"zelto://w/1/../../api/secret"}));
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  EXPECT_TRUE(first->wait_for_output("WARN zelto: ignored zelto:// link (only Zelto pages can be opened)"));
  for (const auto& request : server_.requests()) EXPECT_EQ(request.path.find("secret"), std::string::npos);
}

TEST_F(SingleInstance, later_launch_touches_neither_config_nor_a_hanging_keyring) {
  auto first = start_first();
  const fs::path config = xdg::config_home() / "zelto" / "config.toml";
  const std::string text = testing::read_text(config);
  const auto written = fs::last_write_time(config);
  testing::SilentSecretService keyring(bus_);
  ASSERT_TRUE(launch_again({"--hidden"}));
  EXPECT_EQ(keyring.calls(), 0u);
  EXPECT_EQ(second_output().find("keyring"), std::string::npos) << second_output();
  EXPECT_EQ(testing::read_text(config), text);
  EXPECT_EQ(fs::last_write_time(config), written);
  expect_one_client(*first);
}

TEST_F(SingleInstance, later_launch_creates_no_keyring_entry) {
  auto first = start_first();  // no keyring yet: the first runs unencrypted
  testing::KeyringDaemon keyring(home_, bus_);
  ASSERT_TRUE(launch_again({}));
  EXPECT_FALSE(testing::lookup_secret({{"service", "zelto-desktop"}, {"username", "session-key"}}));
}

// A launch that comes while the first is still starting waits for it and is acted on.
TEST_F(SingleInstance, launch_during_start_up_is_acted_on_once_the_client_is_up) {
  testing::SilentSecretService keyring(bus_);  // holds the first start-up for its 5 s
  testing::Client first(home_.root() / "client.log", {});
  ASSERT_TRUE(bus_.wait_for_name(kName));
  ASSERT_TRUE(launch_again({"--quick-add"}));
  EXPECT_TRUE(x11_.wait_until_viewable(kQuickAddTitle, true));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(second_output().find("local proxy on"), std::string::npos) << second_output();
}

TEST_F(SingleInstance, without_a_session_bus_each_launch_runs_alone) {
  home_.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.root() / "no-bus").string());
  auto first = start();
  testing::Client second(home_.root() / "second.log", {});
  EXPECT_TRUE(second.wait_for_output("local proxy on 127.0.0.1:"));
  for (int i = 0; i < 600 && x11_.find("Zelto").size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(x11_.find("Zelto").size(), 2u);
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second.running());
}

// The running client takes calls from any peer on the session bus as outside input.
class ForwardedCalls : public SingleInstance {
 protected:
  void SetUp() override {
    SingleInstance::SetUp();
    first_ = start_first();
    peer_ = bus_.connect();
  }
  void TearDown() override {
    if (peer_) {
      g_dbus_connection_close_sync(peer_, nullptr, nullptr);
      g_object_unref(peer_);
    }
  }

  // The error name of the answer, empty on success.
  std::string call(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(peer_, kName, "/app/zelto/desktop/SingleInstance",
                                                  "org.SingleInstance.DBus", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return "";
    }
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string text = name ? name : error->message;
    g_free(name);
    g_error_free(error);
    return text;
  }

  std::unique_ptr<testing::Client> first_;
  GDBusConnection* peer_ = nullptr;
};

TEST_F(ForwardedCalls, wrong_calls_are_answered_with_errors_and_the_client_runs_on) {
  EXPECT_EQ(call("ExecuteCallback", g_variant_new("(s)", "--quick-add")), "org.freedesktop.DBus.Error.InvalidArgs");
  const gchar* const args[] = {"zelto", "--quick-add", nullptr};
  EXPECT_EQ(call("ExecuteCallback", g_variant_new("(^asi)", args, 1)), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(call("ExecuteCallback", g_variant_new("(^asss)", args, "/", "")), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(call("ExecuteCallback", nullptr), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(call("Quit", nullptr), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_TRUE(first_->running());
  EXPECT_FALSE(x11_.viewable(kQuickAddTitle));
}

TEST_F(ForwardedCalls, odd_argument_lists_are_read_by_the_command_line_grammar) {
  hide_main_window();
  // No program path at all, then options that mean nothing: each only shows the window.
  const gchar* const none[] = {nullptr};
  EXPECT_EQ(call("ExecuteCallback", g_variant_new("(^ass)", none, "")), "");
  const gchar* const odd[] = {"--new-task", "--hidden", "--open", "x", "\xEF\xBF\xBD", nullptr};
  EXPECT_EQ(call("ExecuteCallback", g_variant_new("(^ass)", odd, "/nowhere")), "");
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  EXPECT_FALSE(x11_.viewable(kQuickAddTitle));  // "--new-task" was the program path
  // The long title is cut, the client keeps serving.
  const std::string long_title(400, 'a');
  const gchar* const task[] = {"zelto", "--new-task", long_title.c_str(), nullptr};
  EXPECT_EQ(call("ExecuteCallback", g_variant_new("(^ass)", task, "")), "");
  EXPECT_TRUE(x11_.wait_until_viewable(kQuickAddTitle, true));
  EXPECT_TRUE(quick_add_page_asked("/__zelto/quick-add?title=" + std::string(255, 'a')));
  EXPECT_TRUE(first_->running());
}

}  // namespace
}  // namespace zelto
