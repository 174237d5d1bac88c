/*
 * Tests the replay of queued changes by running single cycles, or the whole loop, to their end on
 * the test's own thread. A fixture joins a proxy with its cookie jar, client and offline store to
 * a fake server; tests queue changes, run a cycle and compare what the server received with the
 * outbox in memory and on disk, the list of refused changes, the log and the reported summaries.
 * Some routes change the outbox or the configuration while their request is being answered, to
 * show what a pass does when its state moves under it.
 */
#include "proxy/replay_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "config/cookie_jar.hpp"
#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeServer;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempHome;

// What the sync_finished hook was given for one pass. The comparison lets tests check the whole
// list of passes at once.
struct Summary {
  std::uint64_t synced, refused;
  bool operator==(const Summary&) const = default;
};
void PrintTo(const Summary& s, std::ostream* os) { *os << "synced " << s.synced << ", refused " << s.refused; }

// Builds a proxy with the parts that a replay needs and no listening gateway.
std::shared_ptr<Proxy> make_proxy(std::optional<std::string> server) {
  auto proxy = std::make_shared<Proxy>();
  proxy->jar = std::make_shared<CookieJar>();
  http::Options options;
  // The client's callbacks hold the jar weakly, so they do not keep it alive. Once it is gone,
  // requests carry no cookies and new ones are dropped.
  std::weak_ptr<CookieJar> jar = proxy->jar;
  options.cookies.cookie_header = [jar](const std::string& url) {
    auto j = jar.lock();
    return j ? j->cookie_header_for(url) : std::string();
  };
  options.cookies.store = [jar](const std::string& url, const std::vector<std::string>& set_cookies) {
    if (auto j = jar.lock()) j->store(url, set_cookies);
  };
  proxy->client = http::Client::create(std::move(options));
  proxy->config.write()->server = server;
  // Comes after the configuration is written, because the store is opened for the server that
  // server_url reads from it.
  open_offline_store(proxy->offline, server_url(*proxy));
  return proxy;
}

// Requests other than the health probe, as "METHOD target body".
std::vector<std::string> changes_received(const FakeServer& server) {
  std::vector<std::string> out;
  for (auto& r : server.requests()) {
    // Probes depend on the online state and would blur the comparison of the changes.
    if (r.path == "/api/health") continue;
    out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
  }
  return out;
}

// Each test gets a home and a server of its own, so no outbox or session file carries over.
class Replay : public ::testing::Test {
 protected:
  TempHome home;
  FakeServer server;
  std::shared_ptr<Proxy> proxy;
  // Handed to each cycle. Tests change it before the call, for instance to shorten the time limit.
  ReplayOptions options;
  std::mutex mutex;
  std::vector<Summary> summaries;

  void SetUp() override {
    server.on("*", "/api/*", Reply::status_only(200));  // later routes win over this one
    server.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
    proxy = make_proxy(server.url());
    UiHooks hooks;
    // Summaries are collected under the lock, and reported returns a copy taken under the same
    // lock.
    hooks.sync_finished = [this](std::uint64_t synced, std::uint64_t refused) {
      std::lock_guard lock(mutex);
      summaries.push_back({synced, refused});
    };
    proxy->hooks.set(std::move(hooks));
  }

  OfflineState& offline() { return proxy->offline; }
  // Goes through the same function that the gateway's code offers, so the entry is also written to
  // outbox.json.
  void queue(Queued entry) { push_outbox(offline(), std::move(entry)); }
  // Returns when the cycle has ended, so what it did can be checked right after.
  void cycle() { runtime::block_on(sync_cycle(*proxy, options)); }
  std::vector<Summary> reported() {
    std::lock_guard lock(mutex);
    return summaries;
  }
  std::vector<std::string> labels_pending() {
    std::vector<std::string> out;
    for (auto& e : *offline().outbox.lock()) out.push_back(e.label);
    return out;
  }
  // Reads the file afresh, to show that a removal reached the disk and not just the list in
  // memory.
  std::vector<std::string> labels_on_disk() {
    std::vector<std::string> out;
    for (auto& e : outbox_from_json(testing::read_text(**offline().dir.lock() / "outbox.json"))) out.push_back(e.label);
    return out;
  }
  // Three changes to different tasks. B, in the middle, is the one whose answer the tests vary: A
  // shows what came before it and C whether the pass went on.
  void queue_abc() {
    queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
    queue({"PUT", "/api/boards/tasks/2", json{{"title", "B"}}, "B"});
    queue({"DELETE", "/api/boards/tasks/3", std::nullopt, "C"});
  }
};

// --- outcomes of one change ---------------------------------------------------------------------

TEST_F(Replay, sends_each_change_with_its_method_path_and_json_body) {
  queue({"PUT", "/api/boards/tasks/1?x=1", json{{"title", "A"}}, "A"});
  queue({"DELETE", "/api/boards/tasks/3", std::nullopt, "C"});
  queue({"bad method", "/api/notifications/read-all", std::nullopt, ""});
  cycle();
  auto requests = server.requests();
  // Three and no more: a proxy that is already online sends no health probe.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/api/boards/tasks/1?x=1");
  EXPECT_EQ(requests[0].body, R"({"title":"A"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].has_header("Content-Type"));
  // The stored text "bad method" has a space and cannot go on a request line, so the change is
  // sent with POST instead of being dropped.
  EXPECT_EQ(requests[2].method, "POST");  // not a method token
  EXPECT_EQ(pending_count(offline()), 0u);
  EXPECT_EQ(reported(), (std::vector<Summary>{{3, 0}}));
  EXPECT_FALSE(offline().syncing);
}

// A refusal takes the change out of the outbox, since sending it again would get the same answer,
// and the pass goes on to C.
TEST_F(Replay, refused_change_is_logged_listed_and_counted) {
  server.on("PUT", "/api/boards/tasks/2", Reply::status_only(404));
  queue_abc();
  LogCapture logs;
  cycle();
  EXPECT_EQ(changes_received(server), (std::vector<std::string>{R"(PUT /api/boards/tasks/1 {"title":"A"})",
                                                                 R"(PUT /api/boards/tasks/2 {"title":"B"})",
                                                                 "DELETE /api/boards/tasks/3"}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN zelto::offline: offline change refused (404 Not Found): PUT /api/boards/tasks/2"}));
  // The entry keeps the label and the status, for a list that is shown by label.
  EXPECT_EQ(*offline().refused.lock(), (std::vector<RefusedChange>{{"B", 404}}));
  EXPECT_EQ(pending_count(offline()), 0u);
  EXPECT_EQ(labels_on_disk(), std::vector<std::string>{});
  EXPECT_EQ(reported(), (std::vector<Summary>{{2, 1}}));
}

// An entry without a label has nothing to show, so the log line and the count are its only traces.
TEST_F(Replay, refused_change_without_label_is_counted_but_not_listed) {
  server.on("POST", "/api/notifications/read-all", Reply::status_only(499));
  queue({"POST", "/api/notifications/read-all", std::nullopt, ""});
  LogCapture logs;
  cycle();
  EXPECT_EQ(logs.count("WARN zelto::offline: offline change refused (499 <unknown status code>): "
                       "POST /api/notifications/read-all"),
            1u);
  EXPECT_TRUE(offline().refused.lock()->empty());
  EXPECT_EQ(reported(), (std::vector<Summary>{{0, 1}}));
}

// An answer, or the lack of one, that says nothing final about the change.
struct StopCase {
  const char* name;
  Reply reply;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ReplayStop : public Replay, public ::testing::WithParamInterface<StopCase> {};

// Order matters between changes, so C must not overtake B: the pass ends at B and leaves both
// queued. A was answered and is gone from memory and disk.
TEST_P(ReplayStop, keeps_the_change_and_those_behind_it_for_the_next_pass) {
  // Far below the 5 seconds of the slow case, so that case ends by the limit and not by its
  // answer.
  options.send_limit = 300ms;  // for the slow answer
  server.on("PUT", "/api/boards/tasks/2", GetParam().reply);
  queue_abc();
  LogCapture logs;
  cycle();
  // The HTTP client may try a dropped request once more on a new connection: B may come twice.
  auto received = changes_received(server);
  // Removes direct repeats only: A, B, B becomes A, B, while A, B, A would stay and fail.
  received.erase(std::unique(received.begin(), received.end()), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{R"(PUT /api/boards/tasks/1 {"title":"A"})",
                                                 R"(PUT /api/boards/tasks/2 {"title":"B"})"}));
  EXPECT_EQ(labels_pending(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(labels_on_disk(), (std::vector<std::string>{"B", "C"}));
  // A pass that stops reports nothing, even though A went through.
  EXPECT_TRUE(reported().empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(offline().online);  // the loop never switches offline on its own
  EXPECT_FALSE(offline().syncing);

  // The newer route for the same path replaces the failing one.
  server.on("PUT", "/api/boards/tasks/2", Reply::status_only(200));
  cycle();  // the next pass starts again with B
  EXPECT_EQ(pending_count(offline()), 0u);
  // Two, for B and C: A belonged to the stopped pass and is not added afterwards.
  EXPECT_EQ(reported(), (std::vector<Summary>{{2, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayStop, ::testing::Values(
    StopCase{"server_error", Reply::status_only(503)},
    StopCase{"unauthorized", Reply::status_only(401)},
    StopCase{"too_many_requests", Reply::status_only(429)},
    StopCase{"redirect", Reply::redirect("/login")},
    StopCase{"status_600", Reply::status_only(600)},
    StopCase{"dropped_connection", Reply::dropped()},
    StopCase{"no_answer_in_time", Reply::status_only(200).delay(5s)}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows sit at the edges: 2xx is done, and 4xx is refused except 401 and 429, whose neighbours
// 400, 402, 428 and 430 are listed for that reason. What lies outside these ranges stops the pass.
TEST(ReplayStatus, classifies_every_kind_of_status) {
  struct Row { unsigned status; ReplayOutcome outcome; };
  for (auto [status, outcome] : std::vector<Row>{
           {200, ReplayOutcome::done}, {204, ReplayOutcome::done}, {299, ReplayOutcome::done},
           {100, ReplayOutcome::stop}, {304, ReplayOutcome::stop}, {401, ReplayOutcome::stop},
           {429, ReplayOutcome::stop}, {500, ReplayOutcome::stop}, {600, ReplayOutcome::stop},
           {400, ReplayOutcome::refused}, {402, ReplayOutcome::refused}, {428, ReplayOutcome::refused},
           {430, ReplayOutcome::refused}, {499, ReplayOutcome::refused}})
    EXPECT_EQ(classify_replay_status(status), outcome) << status;
  // A status without a known phrase must still give a readable line for the log.
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_line(499), "499 <unknown status code>");
}

// --- validation toggles ---------------------------------------------------------------------------

struct ToggleCase {
  const char* name;
  bool desired;
  std::optional<Reply> task_reply;  // none: the GET of the task gets no answer
  // Whether the PUT goes out after the GET.
  bool toggle_sent;
  // Whether the change stays queued. In the cases that stop, no PUT is sent either.
  bool stops;
};
void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.name; }

class ReplayToggle : public Replay, public ::testing::WithParamInterface<ToggleCase> {};

// The request flips the state, so sending it blindly could undo what is already as wished. The
// pass therefore reads the task first. The "_desired" value serves that comparison alone and never
// goes to the server.
TEST_P(ReplayToggle, asks_the_server_first_and_never_sends_the_wish) {
  auto& c = GetParam();
  server.on("GET", "/api/boards/tasks/5", c.task_reply ? *c.task_reply : Reply::dropped());
  queue({"PUT", "/api/boards/tasks/5/toggle_validation", json{{"_desired", c.desired}}, "Task 5"});
  cycle();

  std::vector<std::string> expected{"GET /api/boards/tasks/5"};
  if (c.toggle_sent) expected.push_back("PUT /api/boards/tasks/5/toggle_validation");  // no body
  // Each string would end with the body if there were one, so this also shows that the PUT goes
  // out empty.
  EXPECT_EQ(changes_received(server), expected);
  EXPECT_EQ(pending_count(offline()), c.stops ? 1u : 0u);
  if (!c.stops) {
    // A wish that was already fulfilled counts as synced, although no PUT was sent.
    EXPECT_EQ(reported(), (std::vector<Summary>{{1, 0}}));
  } else {
    EXPECT_TRUE(reported().empty());
  }
}

// When the state cannot be read from a 200 or the task is not found, the toggle is sent and the
// server decides. The 404 is not taken for an open task: with the wish false that would send
// nothing. A server error, a redirect or no answer stops the pass instead.
INSTANTIATE_TEST_SUITE_P(Cases, ReplayToggle, ::testing::Values(
    ToggleCase{"already_validated", true, Reply::json(R"({"task":{"is_completed":true}})"), false, false},
    ToggleCase{"already_open", false, Reply::json(R"({"task":{"is_completed":false}})"), false, false},
    ToggleCase{"not_yet_validated", true, Reply::json(R"({"task":{"is_completed":false}})"), true, false},
    ToggleCase{"answer_without_task", true, Reply::json(R"({"id":"5"})"), true, false},
    ToggleCase{"answer_not_json", true, Reply::html("<p>"), true, false},
    ToggleCase{"task_not_found", true, Reply::status_only(404), true, false},
    ToggleCase{"task_not_found_wish_open", false, Reply::status_only(404), true, false},
    ToggleCase{"task_get_server_error", true, Reply::status_only(502), false, true},
    ToggleCase{"task_get_redirect", true, Reply::redirect("/login"), false, true},
    ToggleCase{"task_get_no_answer", true, std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With a query the path no longer counts as a toggle, so the task is not asked for first. The body
// is still recognised by its wish and left out.
TEST_F(Replay, toggle_body_without_the_toggle_path_is_still_not_sent) {
  queue({"PUT", "/api/boards/tasks/5/toggle_validation?x=1", json{{"_desired", true}}, "T"});
  cycle();
  EXPECT_EQ(changes_received(server), std::vector<std::string>{"PUT /api/boards/tasks/5/toggle_validation?x=1"});
}

// --- the outbox during a pass ------------------------------------------------------------------------

TEST_F(Replay, changes_queued_during_a_pass_are_counted_right) {
  server.on("PUT", "/api/boards/tasks/1", [this](const RecordedRequest&) {
    queue({"PUT", "/api/boards/tasks/8", json{{"title", "X"}}, "X"});
    queue({"PUT", "/api/boards/tasks/9", json{{"title", "Y"}}, "Y"});
    return Reply::status_only(200);
  });
  server.on("PUT", "/api/boards/tasks/8", Reply::status_only(422));
  server.on("PUT", "/api/boards/tasks/9", Reply::status_only(409));
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  EXPECT_EQ(changes_received(server).size(), 3u);
  EXPECT_EQ(reported(), (std::vector<Summary>{{0, 2}}));
  // Refusals of changes that joined during the pass are listed like others, in the order they were
  // sent.
  EXPECT_EQ(*offline().refused.lock(), (std::vector<RefusedChange>{{"X", 422}, {"Y", 409}}));
}

// The new edit has the same method and path as the change in flight, so it must neither be merged
// into that change nor be removed with it when the answer comes.
TEST_F(Replay, an_edit_made_while_its_change_is_in_flight_is_sent_too) {
  server.on("PUT", "/api/boards/tasks/1", [this](const RecordedRequest& r) {
    // Queues only for the first body. Queuing on each request would give the pass new work without
    // end.
    if (r.body == R"({"title":"A"})") queue({"PUT", "/api/boards/tasks/1", json{{"title", "B"}}, "B"});
    return Reply::status_only(200);
  });
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  EXPECT_EQ(changes_received(server), (std::vector<std::string>{R"(PUT /api/boards/tasks/1 {"title":"A"})",
                                                                 R"(PUT /api/boards/tasks/1 {"title":"B"})"}));
  EXPECT_EQ(pending_count(offline()), 0u);
}

// When the answer to A arrives, A is no longer in the outbox and Z stands in its place. Removing
// the front entry without a look at what it is would lose Z unsent.
TEST_F(Replay, a_wipe_during_the_request_removes_nothing_new) {
  server.on("PUT", "/api/boards/tasks/1", [this](const RecordedRequest&) {
    wipe_offline_data(offline());  // signed out meanwhile, then a new change
    queue({"DELETE", "/api/boards/tasks/7", std::nullopt, "Z"});
    return Reply::status_only(200);
  });
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  EXPECT_EQ(changes_received(server), (std::vector<std::string>{R"(PUT /api/boards/tasks/1 {"title":"A"})",
                                                                 "DELETE /api/boards/tasks/7"}));
  EXPECT_EQ(pending_count(offline()), 0u);
}

// The outbox of another server's cache root holds that server's changes: a pass never takes
// them to the server it started on.
class ReplayServerSwitch : public Replay {
 protected:
  FakeServer other;
  // Points the configuration, and with `open_store` the offline store, at `other`, whose
  // outbox.json holds one change.
  void switch_to_other(bool open_store) {
    // The second server accepts whatever it gets, so a change sent to the wrong place would show
    // among its requests.
    other.on("*", "/api/*", Reply::status_only(200));
    fs::path root = cache_root_for(*Url::parse(other.url()));
    create_private_dir(root);
    // Written before the store is opened, so that opening it finds the change already there.
    testing::write_text(root / "outbox.json",
                        R"([{"method":"DELETE","path":"/api/boards/tasks/9","body":null,"label":"Other"}])");
    // The configuration changes first, since the store is opened for the server named in it. With
    // open_store false the two disagree: the new server is configured while the old server's
    // outbox is still loaded.
    proxy->config.write()->server = other.url();
    if (open_store) open_offline_store(offline(), server_url(*proxy));
  }
};

// The answer to A comes back after the outbox has been exchanged. The pass must not remove
// anything from the new one, send any of it to the old server or report a summary.
TEST_F(ReplayServerSwitch, a_store_opened_for_another_server_during_a_pass_ends_it) {
  server.on("PUT", "/api/boards/tasks/1", [this](const RecordedRequest&) {
    switch_to_other(true);  // the setup page saved another server meanwhile
    return Reply::status_only(200);
  });
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  EXPECT_EQ(changes_received(server), (std::vector<std::string>{R"(PUT /api/boards/tasks/1 {"title":"A"})"}));
  EXPECT_EQ(labels_pending(), (std::vector<std::string>{"Other"}));
  EXPECT_EQ(labels_on_disk(), (std::vector<std::string>{"Other"}));
  EXPECT_TRUE(reported().empty());
  EXPECT_FALSE(offline().syncing);

  cycle();  // the next pass sends it where it belongs
  EXPECT_EQ(changes_received(other), (std::vector<std::string>{"DELETE /api/boards/tasks/9"}));
  EXPECT_EQ(pending_count(offline()), 0u);
}

// The store belongs to another server than the one configured, so the cycle sends nothing and
// keeps A for its own server.
TEST_F(ReplayServerSwitch, a_server_saved_before_its_store_is_opened_gets_nothing_of_the_old_one) {
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  switch_to_other(false);
  cycle();
  EXPECT_TRUE(changes_received(other).empty());
  EXPECT_EQ(labels_pending(), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(reported().empty());
}

// The cookie goes from the answer through the client's store callback into the jar, and the pass
// writes the jar to session.json. The server's new session thus survives a restart.
TEST_F(Replay, each_pass_saves_the_session) {
  server.on("PUT", "/api/boards/tasks/1",
            Reply::status_only(200).cookie({.name = "sid", .value = "s2", .path = "/", .http_only = true}));
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  auto session = testing::read_text(home.data_dir() / "zelto" / "session.json");
  EXPECT_NE(session.find("sid=s2"), std::string::npos) << session;
}

TEST_F(Replay, a_running_pass_is_not_joined) {
  // Stands for a pass that is already running. The cycle must leave this flag alone, since
  // clearing it would let another pass start beside the first.
  offline().syncing = true;
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  EXPECT_TRUE(changes_received(server).empty());
  EXPECT_TRUE(offline().syncing);
  EXPECT_TRUE(reported().empty());
  EXPECT_TRUE(fs::exists(home.data_dir() / "zelto" / "session.json"));  // saved all the same
}

// --- the health probe and the loop ----------------------------------------------------------------------

TEST_F(Replay, probe_switches_online_and_the_same_cycle_replays) {
  set_online(offline(), false);
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  LogCapture logs;
  cycle();
  EXPECT_TRUE(offline().online);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO zelto::offline: server reachable again"});
  // The first request is the probe, so no change is risked before the server is known to be back.
  EXPECT_EQ(server.requests().at(0).target, "/api/health");
  EXPECT_EQ(reported(), (std::vector<Summary>{{1, 0}}));
}

// A 503 shows that something answers, but not that the server can take changes, so the proxy stays
// offline and the change stays queued.
TEST_F(Replay, probe_answer_other_than_2xx_changes_nothing) {
  server.on("GET", "/api/health", Reply::status_only(503));
  set_online(offline(), false);
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  cycle();
  EXPECT_FALSE(offline().online);
  EXPECT_TRUE(changes_received(server).empty());
  EXPECT_EQ(pending_count(offline()), 1u);
}

// The loop starts with its wait, probes once per cycle and logs nothing while the server stays away.
TEST_F(Replay, unreachable_server_is_probed_once_per_cycle_without_log_lines) {
  server.on("GET", "/api/health", Reply::dropped());
  set_online(offline(), false);
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  std::vector<std::size_t> seen_at_wait;
  // Notes the number of requests at each wait. It returns true four times and false at the fifth,
  // which ends the loop.
  options.wait_cycle = [&]() -> boost::asio::awaitable<bool> {
    seen_at_wait.push_back(server.request_count());
    co_return seen_at_wait.size() <= 4;
  };
  LogCapture logs;
  runtime::block_on(sync_outbox_loop(proxy, options));
  // The 0 shows that the loop waits before its first probe. Each of the four cycles then adds
  // exactly one request.
  EXPECT_EQ(seen_at_wait, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (auto& r : server.requests()) EXPECT_EQ(r.target, "/api/health");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(pending_count(offline()), 1u);
}

// Here nothing answers at the address at all, unlike the test above, where the server takes the
// request and drops it. Two cycles show that a repeat stays quiet too.
TEST_F(Replay, server_gone_entirely_is_probed_quietly) {
  server.stop();
  set_online(offline(), false);
  queue({"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  LogCapture logs;
  cycle();
  cycle();
  EXPECT_FALSE(offline().online);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(pending_count(offline()), 1u);
}

// With no server configured there is nobody to probe and nowhere to send the change, so the loop
// goes round without a pass and the change stays queued.
TEST(ReplayWithoutServer, only_waits) {
  TempHome home;
  auto proxy = make_proxy(std::nullopt);
  push_outbox(proxy->offline, {"PUT", "/api/boards/tasks/1", json{{"title", "A"}}, "A"});
  set_online(proxy->offline, false);
  int waits = 0;
  ReplayOptions options;
  // The count rises before it is compared: 1, 2 and 3 let the loop go on and 4 ends it, which
  // makes four waits with three cycles between them.
  options.wait_cycle = [&]() -> boost::asio::awaitable<bool> { co_return ++waits <= 3; };
  runtime::block_on(sync_outbox_loop(proxy, options));
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(pending_count(proxy->offline), 1u);
  EXPECT_FALSE(proxy->offline.syncing);
  EXPECT_FALSE(fs::exists(home.data_dir() / "zelto" / "session.json"));  // no pass, no save
}

}  // namespace
}  // namespace zelto
