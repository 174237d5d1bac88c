// The real `zelto` binary under the test's X display, with its own HOME, a private session
// bus and the fake Zelto server: what a person starting the client would see.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "support/client_fixture.hpp"
#include "support/notification_server.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::Display;

// Drives the client from outside: a test scripts the fake server's answers, starts the client and
// then watches X windows, recorded requests, log output and notifications. The pages served at "/"
// carry small scripts that play the user's or the web app's part, such as following a link or
// opening the Moodle window. Answers and settings have to be in place before start(), because the
// client loads its page right away. Most steps happen asynchronously, so tests wait for a visible
// effect first and check what must not have happened after it.
class ClientEndToEnd : public testing::ClientFixture {
 protected:
  // The page's request for the Moodle window on the fake server's `path`.
  std::string open_moodle(const std::string& path, bool login) const {
    // Gives a JavaScript expression without a closing semicolon. Its value is the fetch promise,
    // so a caller can chain .then() to act once the request has been answered.
    return "fetch('/__zelto/moodle/open', {method: 'POST', headers: {'content-type': 'application/json'},"
           " body: JSON.stringify({url: '" + server_.url(path) + "', login: " + (login ? "true" : "false") + "})})";
  }
  // The main page passes every Moodle address it is handed to GET /api/token?d=….
  static constexpr const char* kReportMoodleToken =
      "addEventListener('zelto:moodle-token', e => fetch('/api/token?d=' + encodeURIComponent(e.detail)));";
  // The Moodle window titled `title` opens, the main page is handed `query`, the window goes.
  void expect_moodle_hand_over(const std::string& title, const std::string& query) {
    // The window has to be seen open before the token arrives, which is why the pages that use
    // this helper wait 2 seconds before they navigate.
    EXPECT_TRUE(x11_.wait_until_viewable(title, true));
    testing::RecordedRequest token;
    // A failed ASSERT returns from this helper alone; the calling test goes on with its own
    // checks.
    ASSERT_TRUE(server_.wait_for_request("GET", "/api/token", 30s, &token));
    EXPECT_EQ(token.query, query);
    EXPECT_TRUE(x11_.wait_until_viewable(title, false));
  }
};

TEST_F(ClientEndToEnd, without_a_server_the_main_window_shows_the_setup_page) {
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  // The boot address sends the view to "/", which the gateway answers with its setup page.
  ASSERT_TRUE(client->wait_for_output("/__zelto/boot -> allow"));
  // The port is the one this client's gateway listens on, so the line shows that the view went on
  // from the boot address to the gateway's root page.
  ASSERT_TRUE(client->wait_for_output(":" + std::to_string(port(*client)) + "/ -> allow"));
  std::this_thread::sleep_for(2s);  // let it paint for the screenshot
  screenshot("setup_page");
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, main_window_boots_through_the_gateway_with_only_the_jars_cookies) {
  configure();
  // The cookie is HTTP-only, so page scripts cannot read it. It has to come back to the server
  // with the page's own fetch.
  testing::SetCookie session{.name = "session", .value = "s3cr3t", .path = "/", .http_only = true};
  server_.on("GET", "/", testing::Reply::html(page("fetch('/api/ping')")).cookie(session));
  server_.on("GET", "/api/ping", testing::Reply::json("{}"));
  auto client = start();
  testing::RecordedRequest ping;
  ASSERT_TRUE(server_.wait_for_request("GET", "/api/ping", 30s, &ping));
  // The exact comparison rules out any further cookie on this request; the loop below looks
  // through all the recorded requests, including those that sent no cookie header.
  EXPECT_EQ(ping.header("cookie"), "session=s3cr3t");
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.header("cookie").value_or("").find("zelto_local"), std::string::npos) << request.target;
  EXPECT_TRUE(x11_.viewable("Zelto"));
  std::this_thread::sleep_for(2s);
  screenshot("server_page");
}

TEST_F(ClientEndToEnd, link_to_the_server_is_rerouted_through_the_gateway) {
  configure();
  // An absolute address on the server's own origin, not the gateway's, as a link copied from
  // elsewhere would be.
  server_.on("GET", "/", testing::Reply::html(page("location.href = '" + server_.url("/w/1/next?x=1#top") + "'")));
  server_.on("GET", "/w/1/next", testing::Reply::html(page("")));
  auto client = start();
  testing::RecordedRequest next;
  ASSERT_TRUE(server_.wait_for_request("GET", "/w/1/next", 30s, &next));
  // The query survives the detour while "#top" is absent, as fragments are not part of an HTTP
  // request.
  EXPECT_EQ(next.query, "x=1");
  // It came through the gateway, which talks to the server with the server's own Host.
  EXPECT_EQ(next.header("host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_TRUE(client->wait_for_output("navigation " + server_.url() + "/w/1/next -> redirect/external"));
  // The log says "redirect/external" for this link as well as for outside ones, so the empty
  // opener list is what shows that it stayed in the client.
  EXPECT_TRUE(opened().empty());
}

TEST_F(ClientEndToEnd, outside_link_goes_to_the_system_opener) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page("location.href = 'https://outside.example/page?a=1'")));
  auto client = start();
  ASSERT_TRUE(wait_for_opened("https://outside.example/page?a=1"));
  // The log line carries the address without "?a=1", while the opener above received it in full.
  EXPECT_TRUE(client->wait_for_output("navigation https://outside.example/page -> redirect/external"));
}

TEST_F(ClientEndToEnd, closing_with_close_to_tray_hides_the_window_and_keeps_running) {
  configure(true);
  server_.on("GET", "/", testing::Reply::html(page("")));
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.request_close("Zelto");
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  EXPECT_TRUE(client->running());
  // find() also returns windows that are not viewable, which tells hiding apart from destroying.
  EXPECT_FALSE(x11_.find("Zelto").empty());  // hidden, not destroyed
}

TEST_F(ClientEndToEnd, closing_without_close_to_tray_ends_the_client) {
  configure(false);
  server_.on("GET", "/", testing::Reply::html(page("")));
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.request_close("Zelto");
  int status = -1;
  ASSERT_TRUE(client->wait_for_exit(&status));
  // WEXITSTATUS has a meaning only after a normal exit, so a client killed by a signal is told
  // apart first.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ClientEndToEnd, hidden_start_loads_the_page_without_showing_a_window) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page("fetch('/api/ping')")));
  server_.on("GET", "/api/ping", testing::Reply::json("{}"));
  auto client = start({"--hidden"});
  // The request comes from the page's script, so the page has loaded and run by the time the
  // window is checked. Checking earlier could pass just because the window had not appeared yet.
  ASSERT_TRUE(server_.wait_for_request("GET", "/api/ping", 30s));
  EXPECT_FALSE(x11_.viewable("Zelto"));
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, moodle_sign_in_hands_the_address_to_the_main_page_and_closes_its_window) {
  configure();
  // The listener is registered before the request that opens the Moodle window, so the event
  // cannot arrive unheard.
  server_.on("GET", "/", testing::Reply::html(page(kReportMoodleToken + open_moodle("/moodle", true))));
  server_.on("GET", "/api/token", testing::Reply::json("{}"));
  server_.on("GET", "/moodle",
             testing::Reply::html(page("setTimeout(() => location.href = 'web+zelto://token=abc', 2000)")));
  auto client = start();
  expect_moodle_hand_over("Moodle sign-in — Zelto", "d=web%2Bzelto%3A%2F%2Ftoken%3Dabc");
  // No window of that title is left at all, unlike the main window under close-to-tray, which is
  // merely hidden.
  EXPECT_TRUE(x11_.find("Moodle sign-in — Zelto").empty());
  EXPECT_TRUE(x11_.viewable("Zelto"));
  // Leaves time for a crash or a second report of the same sign-in to show up before the output is
  // read.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client->running());
  const std::string out = client->output();
  const std::string line = "moodle sign-in finished";
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching again from one past the first match shows that the line was logged exactly once.
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("CRITICAL"), std::string::npos) << out;
}

// Moodle ends its sign-in with an HTTP redirect to its app scheme.
TEST_F(ClientEndToEnd, moodle_redirect_to_its_app_scheme_ends_the_sign_in) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page(kReportMoodleToken + open_moodle("/moodle", false))));
  server_.on("GET", "/api/token", testing::Reply::json("{}"));
  // The page first goes to an ordinary server path, and it is the answer to that path which names
  // the app scheme. The client therefore has to catch a redirect, not a navigation started by
  // script.
  server_.on("GET", "/moodle", testing::Reply::html(page("setTimeout(() => location.href = '/launch', 2000)")));
  server_.on("GET", "/launch", testing::Reply::redirect("moodlemobile://token=eHl6", 303));
  auto client = start();
  // With login false the window has the plain title, and the token's address is handed over just
  // as in a sign-in.
  expect_moodle_hand_over("Moodle — Zelto", "d=moodlemobile%3A%2F%2Ftoken%3DeHl6");
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, second_moodle_request_retargets_the_open_window_and_keeps_its_title) {
  configure();
  // The second request is sent once the first has been answered, so it reaches the window.
  server_.on("GET", "/",
             testing::Reply::html(page(open_moodle("/moodle/a", true) + ".then(() => " + open_moodle("/moodle/b", false) + ")")));
  server_.on("GET", "/moodle/a", testing::Reply::html(page("")));
  server_.on("GET", "/moodle/b", testing::Reply::html(page("")));
  auto client = start();
  ASSERT_TRUE(server_.wait_for_request("GET", "/moodle/b", 30s));
  EXPECT_TRUE(x11_.wait_until_viewable("Moodle sign-in — Zelto", true));
  // One window under the first title and none under the second: /moodle/b was loaded in the window
  // already open.
  EXPECT_EQ(x11_.find("Moodle sign-in — Zelto").size(), 1u);
  EXPECT_TRUE(x11_.find("Moodle — Zelto").empty());
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, task_created_in_quick_add_refreshes_the_main_page_and_notifies) {
  // Takes its place on the private bus before the client starts, so that it is there for the
  // client's first notification.
  testing::NotificationServer notifications(bus_);
  configure();
  server_.on("GET", "/",
             testing::Reply::html(page(
                 "addEventListener('zelto:refresh', () => fetch('/api/refreshed'));"
                 "fetch('/__zelto/quick-add/done', {method: 'POST', body: JSON.stringify({title: 'Buy milk'})});")));
  server_.on("GET", "/api/refreshed", testing::Reply::json("{}"));
  auto client = start();
  ASSERT_TRUE(server_.wait_for_request("GET", "/api/refreshed", 30s));
  ASSERT_TRUE(notifications.wait_for_calls(1, 30s));
  const testing::NotifyCall call = notifications.calls().front();
  EXPECT_EQ(call.summary, "Zelto");
  EXPECT_EQ(call.body, "Task created: Buy milk");
  // Actions come as a flat list of pairs, the key first and then its label; the key is what
  // invoke_action sends back.
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));

  // A click brings the hidden main window back on the notification's route.
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.request_close("Zelto");
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  // The first load already requested "/", so the record is emptied to make the last wait depend on
  // a new load caused by the click.
  server_.clear_requests();
  notifications.invoke_action(call.id, "default");
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  EXPECT_TRUE(server_.wait_for_request("GET", "/", 30s));
}

TEST_F(ClientEndToEnd, realtime_assignment_becomes_a_notification_whose_mark_as_done_reaches_the_server) {
  testing::NotificationServer notifications(bus_);
  configure();
  server_.on("GET", "/", testing::Reply::html(page("")));
  // The signed-in user and the workspace list come before the realtime connection: the id "W"
  // listed here reappears in the WebSocket's address below.
  server_.on("GET", "/api/auth/me", testing::Reply::json(R"({"authenticated":true,"user":{"id":"u1"}})"));
  server_.on("GET", "/api/workspaces", testing::Reply::json(R"({"workspaces":[{"id":"W","name":"Work"}]})"));
  server_.on("PUT", "/api/boards/tasks/42/toggle_validation", testing::Reply::json("{}"));
  server_.on_websocket("/api/ws");
  auto client = start({"--hidden"});  // a focused main window would keep the notification back
  std::shared_ptr<testing::FakeWebSocket> realtime;
  ASSERT_TRUE(server_.wait_for_websocket(&realtime, 30s));
  EXPECT_EQ(realtime->handshake().target, "/api/ws?workspace_id=W");
  // The parts of this message come back in the checks: actor and title form the text, and the 42
  // of "task:42" ends up in the path of the PUT request.
  realtime->send_text(R"({"type":"NOTIFICATION","notification":{"kind":"assigned","target":"task:42",)"
                      R"("actor_name":"Alice","data":{"title":"Report","board_id":"7"}}})");
  ASSERT_TRUE(notifications.wait_for_calls(1, 30s));
  const testing::NotifyCall call = notifications.calls().front();
  EXPECT_EQ(call.summary, "Zelto");
  EXPECT_EQ(call.body, "Alice assigned you “Report”");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open", "done", "Mark as done"}));
  // Presses the second button by its key "done". The request that follows is made with no main
  // window shown, as the client was started hidden.
  notifications.invoke_action(call.id, "done");
  testing::RecordedRequest put;
  ASSERT_TRUE(server_.wait_for_request("PUT", "/api/boards/tasks/42/toggle_validation", 30s, &put));
  EXPECT_EQ(put.body, "{}");
}

}  // namespace
}  // namespace zelto
