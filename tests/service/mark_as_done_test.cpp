/*
 * Checks how toggle_validation sends a change, queues it or gives it up, depending on the state of
 * the connection and the outbox. An empty outbox and a reachable server lead to a direct PUT; a
 * waiting change or an unreachable server leads to the outbox, provided the task is in the cache.
 * The tests read the result from the server's request log, the outbox and the service's wake
 * signal, which is expected even where nothing was sent.
 */
#include "service/mark_as_done.hpp"

#include <gtest/gtest.h>

#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "service_fixture.hpp"

namespace zelto::testing {
namespace {

using nlohmann::json;

class MarkAsDone : public ServiceFixture {
 protected:
  void SetUp() override { start_gateway(); }
  void run(const std::string& task_id) { runtime::block_on(toggle_validation(task_id, service)); }
  // Waiting takes the signal, so a true result says that a wake came since the last successful
  // check. The millisecond limit keeps a missing wake from hanging the test.
  bool woken() { return runtime::block_on(service->wake.wait_for(std::chrono::milliseconds(1))); }
  std::size_t puts() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "PUT";
    return n;
  }
  // Task 5 on a cached board, so that the change can be queued while offline.
  void cache_task_five() {
    write_cached_json(proxy->offline, "/api/auth/me", {{"user", {{"id", "u1"}}}});
    // The task id is the text "5", the same form that run passes on.
    write_cached_json(proxy->offline, "/api/boards/1",
                      {{"id", "b1"},
                       {"labels", json::array()},
                       {"columns", {{{"id", "c1"}, {"tasks", {{{"id", "5"}, {"title", "Five"}}}}}}}});
  }
  // Returns a copy made under the lock, so the assertions work on a snapshot and do not hold the
  // outbox.
  std::vector<Queued> queued() { return *proxy->offline.outbox.lock(); }
};

TEST_F(MarkAsDone, online_sends_one_put_with_an_empty_object_and_wakes) {
  server.on("PUT", "/api/boards/tasks/5/toggle_validation", Reply::json("{}"));
  run("5");
  ASSERT_EQ(puts(), 1u);
  const auto request = server.requests().back();
  EXPECT_EQ(request.target, "/api/boards/tasks/5/toggle_validation");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(woken());
}

TEST_F(MarkAsDone, a_waiting_change_queues_it_behind_without_a_request) {
  cache_task_five();
  // The gateway is still online here. Sending directly would let the new change overtake the
  // waiting one, so it has to go to index 1, behind it.
  push_outbox(proxy->offline, Queued{.method = "POST", .path = "/api/notifications/read-all"});
  run("5");
  EXPECT_EQ(puts(), 0u);
  ASSERT_EQ(queued().size(), 2u);
  EXPECT_EQ(queued()[1].path, "/api/boards/tasks/5/toggle_validation");
  EXPECT_TRUE(woken());
}

TEST_F(MarkAsDone, an_unreachable_answer_goes_offline_and_queues) {
  cache_task_five();
  server.on("PUT", "/api/boards/tasks/5/toggle_validation", Reply::status_only(503));
  run("5");
  EXPECT_FALSE(proxy->offline.online);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].method, "PUT");
  EXPECT_TRUE(woken());
}

// A 404 comes from a server that was reached, so repeating the change later would not help: one
// PUT, no queue entry, and the gateway stays online.
TEST_F(MarkAsDone, a_refusal_is_final) {
  cache_task_five();
  server.on("PUT", "/api/boards/tasks/5/toggle_validation", Reply::status_only(404));
  run("5");
  EXPECT_EQ(puts(), 1u);
  EXPECT_TRUE(proxy->offline.online);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(woken());
}

// Without an answer: no connection at all means the server is out of reach, so the change waits
// in the outbox; any other failure (here a connection closed without an answer) is final.
TEST_F(MarkAsDone, without_an_answer_only_a_connection_error_goes_offline_and_queues) {
  struct Case {
    const char* name;
    bool stop_server;
    bool queued;
  };
  // In this order: the first leaves the gateway online with an empty outbox.
  for (const Case& c : {Case{"closed without an answer", false, false}, Case{"connection refused", true, true}}) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps the stopped one from affecting the other case.
    FakeServer target;
    proxy->config.write()->server = target.url();
    cache_task_five();
    target.on("PUT", "/api/boards/tasks/5/toggle_validation", Reply::dropped());
    if (c.stop_server) target.stop();
    run("5");
    EXPECT_EQ(proxy->offline.online, !c.queued);
    EXPECT_EQ(queued().size(), c.queued ? 1u : 0u);
    EXPECT_TRUE(woken());
  }
}

// Task 9 is in no cached board, so the change is not queued, in contrast to task 5 above.
TEST_F(MarkAsDone, offline_and_uncached_is_declined_without_a_request) {
  set_online(proxy->offline, false);
  run("9");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(woken());
}

// The second call must not be merged with the first, since two toggles differ from one.
TEST_F(MarkAsDone, two_quick_clicks_toggle_twice) {
  server.on("PUT", "/api/boards/tasks/5/toggle_validation", Reply::json("{}"));
  run("5");
  run("5");
  EXPECT_EQ(puts(), 2u);
}

TEST(MarkAsDoneWithoutServer, sends_and_queues_nothing_and_wakes) {
  TempHome home;
  FakeServer server;
  auto result = runtime::block_on(start_proxy(Config{}, std::make_shared<CookieJar>()));
  auto proxy = std::get<std::shared_ptr<Proxy>>(result);
  auto service = make_service(proxy, {}, true);
  runtime::block_on(toggle_validation("5", service));
  EXPECT_TRUE(proxy->offline.outbox.lock()->empty());
  EXPECT_TRUE(runtime::block_on(service->wake.wait_for(std::chrono::milliseconds(1))));
}

}  // namespace
}  // namespace zelto::testing
