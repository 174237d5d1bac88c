/*
 * Drives the polling loop one pass at a time against a fake server and checks what it publishes to
 * the tray and how long it then waits. A pass checks the sign-in, reads workspaces, notifications
 * and tasks, publishes a TrayState and keeps the realtime connections in step. Waits go through
 * stepped, which reports the requested duration and holds the loop there: next leaves the wait
 * pending, release ends it, and step does both. Answers changed while the loop is held therefore
 * apply to the next pass. A wake also ends the normal wait, followed by a delay of 800 ms.
 */
#include "service/poll_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "service_fixture.hpp"

namespace zelto::testing {
namespace {

using std::chrono::system_clock;

class PollLoop : public ServiceFixture {
 protected:
  // Runs one pass and stops in the wait after it; the wait's duration.
  std::optional<Duration> one_pass() { return stepped.next(poll_wait); }
};

// The repeated step shows that the loop goes on without a server, at the 30 second pace, and does
// not stop or speed up.
TEST_F(PollLoop, without_a_server_passes_every_30_seconds_and_publishes_nothing) {
  start_gateway(false);
  start_loop();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(stepped.step(poll_wait), Duration(30s));
  EXPECT_TRUE(record->states().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PollLoop, authenticated_as_text_is_signed_out) {
  start_gateway();
  // The text "true" is not the boolean true. This is a readable answer that says signed out, so
  // the pass publishes an empty state and waits the normal 60 seconds, without asking for
  // workspaces.
  server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":"true"})"));
  start_loop();
  EXPECT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 1u);
  EXPECT_EQ(record->states()[0], TrayState{});
  EXPECT_EQ(requests_to("/api/workspaces"), 0u);
}

// A failed check says nothing about the sign-in, so nothing is published and the retry comes after
// 30 seconds, not 60.
TEST_F(PollLoop, a_failed_sign_in_check_waits_30_seconds) {
  start_gateway();
  server.on("GET", "/api/auth/me", Reply::status_only(500));
  start_loop();
  EXPECT_EQ(one_pass(), Duration(30s));
  EXPECT_TRUE(record->states().empty());
}

TEST_F(PollLoop, a_server_that_never_answers_is_given_up_at_the_limit_like_an_unreachable_one) {
  start_gateway();
  // Has to be set before the loop starts, so that the first request already runs under the short
  // limit. The answer is an hour away, so the limit must end the request.
  service->limits.api_get = 200ms;
  server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":true})").delay(std::chrono::hours(1)));
  start_loop();
  EXPECT_EQ(stepped.next(poll_wait, 60s), Duration(30s));
  EXPECT_FALSE(proxy->offline.online);
}

// What the user muted on the server stays quiet when the realtime connection brings it; a later
// event replaces an earlier one, and a failed read keeps what was read before.
TEST_F(PollLoop, push_preferences_from_the_server_silence_their_categories) {
  start_gateway();
  server.on_websocket("/api/ws");
  serve_signed_in(R"([{"id":"A","name":"Alpha"}])");
  // The list ends with comments and due tasks muted. The second task_comment entry overrides the
  // first, and the repeated push of task_due counts with its last value, false. The text "no" is
  // not a boolean and mutes nothing, and the entry 7 is skipped without spoiling the rest.
  server.on("GET", "/api/user/notifications", Reply::json(R"({"events":[{"event":"task_comment","push":true},
      {"event":"task_comment","push":false},{"event":"task_due","push":true,"push":false},
      {"event":"task_mention","push":"no"},7]})"));
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(server.wait_for_websocket(&socket));
  // The mention goes last on the same socket. Once it has been recorded, the two muted messages
  // before it have had their turn, so waiting for one notification is enough.
  auto send_all_three = [&] {
    for (const char* kind : {R"("comment")", R"("due_soon")", R"("mention")"})
      socket->send_text(std::string(R"({"type":"NOTIFICATION","notification":{"target":"task:1","kind":)") +
                        kind + "}}");
  };
  send_all_three();
  ASSERT_TRUE(record->wait_count(record->notified, 1));
  // Replaced while the loop is held, so the next pass meets the failure. The second round of
  // messages then shows that the muted categories survived it.
  server.on("GET", "/api/user/notifications", Reply::status_only(500));
  ASSERT_EQ(stepped.step(poll_wait), Duration(800ms));  // the messages woke the loop
  ASSERT_EQ(one_pass(), Duration(60s));
  send_all_three();
  ASSERT_TRUE(record->wait_count(record->notified, 2));
  for (const auto& notice : record->notifications()) EXPECT_EQ(notice.body, "Someone mentioned you");
  EXPECT_EQ(record->notifications().size(), 2u);
}

TEST_F(PollLoop, counts_unread_over_all_workspaces_and_lists_workspaces_in_order) {
  start_gateway();
  // The second workspace is written as an array, its values in the order id, name; it is read like
  // the object form, and the unknown member extra is ignored.
  serve_signed_in(R"([{"id":"A","name":"Alpha","extra":1},["B","Beta"]])");
  server.on("GET", "/api/notifications", [](const RecordedRequest& r) {
    if (r.query == "workspace_id=A") return Reply::json(R"([{"read_at":null},{},{"read_at":""},7])");
    return Reply::json(R"([{"read_at":"2024-05-01T00:00:00Z"},{"id":1}])");
  });
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 1u);
  const TrayState state = record->states()[0];
  // B adds one, since its dated entry is read and the entry without read_at is unread; the other
  // three come from A.
  EXPECT_EQ(state.unread, 4);
  EXPECT_TRUE(state.signed_in);
  EXPECT_TRUE(state.several_workspaces);
  // The first workspace in the server's order, not a choice by unread count.
  EXPECT_EQ(state.workspace_id, "A");
}

// Of a member given twice the last counts, as in the web application; only a Workspace or MyTask
// record that repeats one of its members cannot be read.
TEST_F(PollLoop, a_repeated_member_voids_only_the_record_that_holds_it) {
  start_gateway();
  // The text is inserted after "workspaces":, so the part behind the list adds a repeated meta
  // member to the enclosing object.
  serve_signed_in(R"([{"id":"A","name":"Alpha"}],"meta":1,"meta":2)");
  // Must follow serve_signed_in, which sets its own answer to the sign-in check; the later one
  // counts.
  server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":true,"user":{"id":"u1"},"user":{"id":"u1"}})"));
  server.on("GET", "/api/notifications",
            Reply::json(R"([{"read_at":null,"read_at":"2024-05-01T00:00:00Z"},{"id":1,"id":2}])"));
  // The repeated k lies inside extra, which is not a member of the task record, so the task stays
  // readable. With a due date in 2000 it is overdue.
  const std::string task = R"({"id":"1","title":"T","due_date":"2000-01-01T00:00:00Z","board_id":"b",)"
                           R"("board_name":"B","extra":{"k":1,"k":2}})";
  server.on("GET", "/api/workspaces/A/my_tasks", Reply::json(R"({"tasks":[)" + task + R"(],"n":1,"n":2})"));
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 1u);
  EXPECT_TRUE(record->states()[0].signed_in);
  EXPECT_EQ(record->states()[0].unread, 1);
  EXPECT_EQ(record->states()[0].overdue.size(), 1u);

  // In a task, the whole list of the workspace goes; in a workspace, the whole pass.
  server.on("GET", "/api/workspaces/A/my_tasks",
            Reply::json(R"({"tasks":[)" + task + R"(,{"id":"2","id":"2","title":"T","board_id":"b","board_name":"B"}]})"));
  // The second task now repeats its own id. The good task beside it is lost too, but the pass
  // still publishes, so a second state arrives with no overdue tasks.
  stepped.release();
  ASSERT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 2u);
  EXPECT_TRUE(record->states()[1].overdue.empty());
  server.on("GET", "/api/workspaces", Reply::json(R"({"workspaces":[{"id":"A","name":"Alpha","name":"A"}]})"));
  stepped.release();
  ASSERT_EQ(one_pass(), Duration(60s));
  // The count stays at 2: a workspace list that cannot be read ends the pass before publishing.
  EXPECT_EQ(record->states().size(), 2u);
}

// The release check needs a workspace to point its notification to. With none, no request goes out
// and the time of the last check stays unset.
TEST_F(PollLoop, empty_workspace_list_publishes_signed_in_without_release_check) {
  start_gateway();
  serve_signed_in("[]");
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 1u);
  TrayState expected;
  expected.signed_in = true;
  EXPECT_EQ(record->states()[0], expected);
  EXPECT_EQ(requests_to("/api/releases"), 0u);
  EXPECT_FALSE(*service->last_release_check.lock());
}

TEST_F(PollLoop, after_publishing_runs_the_release_check_for_the_first_workspace) {
  start_gateway();
  *proxy->config.write() = load_config();
  serve_signed_in(R"([{"id":"B","name":"Beta"},{"id":"A","name":"Alpha"}])");
  // Starts at a value the test cannot reach by itself, so a handler that is not called cannot pass
  // for the expected 1.
  std::atomic<std::size_t> published_before = 99;
  server.on("GET", "/api/releases", [&](const RecordedRequest&) {
    published_before = record->states().size();
    return Reply::json(R"({"latest":{"desktop":{"version":"999.0.0"}}})");
  });
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  // One state was already recorded when the release request came in, so the tray does not wait for
  // the check.
  EXPECT_EQ(published_before, 1u);
  ASSERT_EQ(record->notifications().size(), 1u);
  // B is listed first and is chosen, although A would come first by name or id.
  EXPECT_EQ(record->notifications()[0].route, "/w/B/whats-new");
}

TEST_F(PollLoop, one_workspace_without_a_name_fails_the_list_and_keeps_the_last_state) {
  start_gateway();
  serve_signed_in(R"([{"id":"A","name":"Alpha"}])");
  start_loop();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  server.on("GET", "/api/workspaces", Reply::json(R"({"workspaces":[{"id":"A","name":"Alpha"},{"id":"B"}]})"));
  // Taken after the first pass. An equal count at the end shows that the second pass stopped at
  // the workspace list, before reading notifications.
  const auto before = requests_to("/api/notifications");
  service->wake.notify_one();
  ASSERT_EQ(stepped.step(poll_wait), Duration(800ms));
  ASSERT_EQ(one_pass(), Duration(60s));
  EXPECT_EQ(record->states().size(), 1u);
  EXPECT_EQ(requests_to("/api/notifications"), before);
}

TEST_F(PollLoop, a_wake_during_the_wait_passes_again_after_0_8_seconds) {
  start_gateway();
  serve_signed_in("[]");
  start_loop();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  service->wake.notify_one();  // not released: the wake ends the wait
  // The delay stands between the wake and the new pass, so a burst of wakes leads to one pass, not
  // many.
  EXPECT_EQ(stepped.step(poll_wait), Duration(800ms));
  EXPECT_EQ(one_pass(), Duration(60s));
  EXPECT_EQ(record->states().size(), 2u);
}

TEST_F(PollLoop, two_wakes_during_a_pass_end_one_wait_then_the_normal_one_follows) {
  start_gateway();
  serve_signed_in("[]");
  start_loop();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  service->wake.notify_one();
  ASSERT_EQ(stepped.next(poll_wait), Duration(800ms));
  service->wake.notify_one();  // both during the delay, which no wake shortens
  service->wake.notify_one();
  stepped.release();
  // The kept wake ends the next 60 s wait at once; the one after it runs its course.
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  EXPECT_EQ(stepped.step(poll_wait), Duration(800ms));
  EXPECT_EQ(stepped.next(poll_wait), Duration(60s));
  // No further wait has begun, so the two wakes were merged into one. The passes are the first,
  // the one after the first wake and the one after the merged wakes, which makes three states.
  EXPECT_EQ(stepped.unseen(poll_wait), 0u);
  EXPECT_EQ(record->states().size(), 3u);
}

class LocalZone : public PollLoop {
 protected:
  void SetUp() override {
    // POSIX zone texts count hours west of Greenwich as positive, so -2 lies east of it. No summer
    // time rule is named, so the offset is fixed, and tzset makes the C library take over the new
    // value.
    home.set_env("TZ", "EET-2");  // UTC+2 all year
    ::tzset();
  }
  void TearDown() override { ::tzset(); }
};

// Adds the time to midnight UTC of the given day, so the result does not depend on the zone set by
// LocalZone.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

TEST_F(LocalZone, sorts_tasks_into_overdue_and_today_by_local_date_workspace_after_workspace) {
  start_gateway();
  stepped.set_wall(utc(2024, 5, 2, 9, 0));  // 11:00 on 2 May, local
  serve_signed_in(R"([{"id":"A","name":"Alpha"},{"id":"B","name":"Beta"}])");
  // Dates are compared after conversion to local time. 22:30 UTC on 1 May is 00:30 on 2 May, so
  // late-utc is due today. The task yesterday falls on 1 May and is overdue; its space in place of
  // the T is accepted. The one due on 3 May and the one without a date appear in neither list.
  server.on("GET", "/api/workspaces/A/my_tasks", Reply::json(R"({"tasks":[
      {"id":"late-utc","title":"Late UTC","due_date":"2024-05-01T22:30:00Z","board_id":"b","board_name":"Board"},
      {"id":"yesterday","title":"Yesterday","due_date":"2024-05-01 12:00:00+02:00","board_id":"b","board_name":"Board"},
      {"id":"tomorrow","title":"Tomorrow","due_date":"2024-05-03T09:00:00Z","board_id":"b","board_name":"Board"},
      {"id":"none","title":"None","board_id":"b","board_name":"Board"}]})"));
  // Tasks as arrays, read by position. b-today was due at local midnight, eleven hours before the
  // set clock, yet it counts as today because the day decides, not the hour. b-old is 01:00 on 1
  // May, local, and so overdue.
  server.on("GET", "/api/workspaces/B/my_tasks", Reply::json(R"({"tasks":[
      ["b-today","Today B","2024-05-02T00:00:00+02:00","c","Other"],
      ["b-old","Old B","2024-04-30T23:00:00Z","c","Other"]]})"));
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 1u);
  const TrayState state = record->states()[0];
  auto ids = [](const std::vector<TrayTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(state.today), (std::vector<std::string>{"late-utc", "b-today"}));
  EXPECT_EQ(ids(state.overdue), (std::vector<std::string>{"yesterday", "b-old"}));
  // The last two values do not come from the task itself but from the workspace whose list held
  // it.
  EXPECT_EQ(state.today[1], (TrayTask{"b-today", "Today B", "c", "Other", "B", "Beta"}));
}

TEST_F(PollLoop, a_task_list_that_cannot_be_read_adds_no_task) {
  start_gateway();
  serve_signed_in(R"([{"id":"A","name":"Alpha"}])");
  // A due_date of 7 has the wrong type and voids the whole list, so the first task, overdue by
  // itself, is missing too. The pass still publishes its state.
  server.on("GET", "/api/workspaces/A/my_tasks", Reply::json(R"({"tasks":[
      {"id":"1","title":"One","due_date":"2000-01-01T00:00:00Z","board_id":"b","board_name":"B"},
      {"id":"2","title":"Two","due_date":7,"board_id":"b","board_name":"B"}]})"));
  start_loop();
  ASSERT_EQ(one_pass(), Duration(60s));
  ASSERT_EQ(record->states().size(), 1u);
  EXPECT_TRUE(record->states()[0].overdue.empty());
}

TEST_F(PollLoop, keeps_one_realtime_connection_per_workspace_and_signing_out_ends_them) {
  start_gateway();
  server.on_websocket("/api/ws");
  serve_signed_in(R"([{"id":"A","name":"Alpha"},{"id":"B","name":"Beta"}])");
  start_loop();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  std::shared_ptr<FakeWebSocket> first, second;
  ASSERT_TRUE(server.wait_for_websocket(&first, 10s, 0));
  ASSERT_TRUE(server.wait_for_websocket(&second, 10s, 1));
  // A set, because the order in which the two connections arrive is not fixed.
  std::set<std::string> targets = {first->handshake().target, second->handshake().target};
  EXPECT_EQ(targets, (std::set<std::string>{"/api/ws?workspace_id=A", "/api/ws?workspace_id=B"}));

  stepped.release();  // a second pass keeps both
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  // The server's list keeps ended connections too, so a count of 2 rules out a reconnection as
  // well as an extra connection.
  EXPECT_EQ(server.websockets().size(), 2u);

  // After this answer the next pass has to close both sockets and publish the empty state, so
  // nothing from the old session remains in the tray.
  server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":false})"));
  stepped.release();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  EXPECT_TRUE(first->wait_for_end());
  EXPECT_TRUE(second->wait_for_end());
  EXPECT_EQ(record->states().back(), TrayState{});

  serve_signed_in(R"([{"id":"A","name":"Alpha"}])");
  stepped.release();
  std::shared_ptr<FakeWebSocket> again;
  // Index 2 is the third connection since the start: signing in again opens a new one and does not
  // revive an old one.
  EXPECT_TRUE(server.wait_for_websocket(&again, 10s, 2));
}

TEST_F(PollLoop, a_new_server_address_restarts_the_realtime_connections) {
  start_gateway();
  server.on_websocket("/api/ws");
  serve_signed_in(R"([{"id":"A","name":"Alpha"}])");
  start_loop();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  std::shared_ptr<FakeWebSocket> first;
  ASSERT_TRUE(server.wait_for_websocket(&first));
  // The same server under another name: a different address text.
  proxy->config.write()->server = "http://localhost:" + std::to_string(server.port());
  stepped.release();
  ASSERT_EQ(stepped.next(poll_wait), Duration(60s));
  // The next pass notices the changed text and closes the old connection, even though the same
  // server would still answer on it.
  EXPECT_TRUE(first->wait_for_end());
  std::shared_ptr<FakeWebSocket> second;
  ASSERT_TRUE(server.wait_for_websocket(&second, 10s, 1));
  // The Origin follows the configured address, which proves that the second connection was built
  // from the new setting.
  EXPECT_EQ(*second->handshake().header("Origin"), "http://localhost:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace zelto::testing
