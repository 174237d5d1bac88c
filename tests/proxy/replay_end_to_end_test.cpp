// Through the running gateway: a change made while the server is away reaches it once it is back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gateway_fixture.hpp"
#include "offline/outbox.hpp"
#include "platform/runtime.hpp"
#include "proxy/replay_loop.hpp"
#include "support/fake_server.hpp"

namespace zelto {
namespace {
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Holds the task that the test edits, so the copy cached from this answer knows the task with id
// 5.
const char* kBoard = R"({"id":"B1","columns":[{"id":"C1","tasks":[{"id":"5","title":"Old title"}]}]})";

// A gateway in front of a fake server, with the replay loop running in the background. The hook
// and the test meet at the summaries, guarded by the mutex.
class ReplayEndToEnd : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    server.on("GET", "/api/boards/B1", Reply::json(kBoard));
    server.on("PUT", "/api/boards/tasks/5", Reply::json(R"({"task":{"id":"5"}})"));
    server.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
    Config config;
    config.server = server.url();
    StartOptions options;
    // Returning true lets the loop go on after each wait.
    options.replay.wait_cycle = []() -> boost::asio::awaitable<bool> {
      co_await runtime::sleep_for(50ms);  // a short cycle: the test waits for outcomes, not time
      co_return true;
    };
    proxy = testing::start_gateway(config, jar, options);
    ASSERT_TRUE(proxy);
    UiHooks hooks;
    // Called at the end of a replay with its two counts. It may run on another thread than the
    // test, hence the lock.
    hooks.sync_finished = [this](std::uint64_t synced, std::uint64_t refused) {
      std::lock_guard lock(mutex);
      summaries.emplace_back(synced, refused);
      changed.notify_all();
    };
    proxy->hooks.set(std::move(hooks));
  }

  bool wait_for_summary(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    // The condition is checked before the first wait, so a summary that came earlier is not
    // missed.
    return changed.wait_for(lock, timeout, [&] { return !summaries.empty(); });
  }

  FakeServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> summaries;
};

TEST_F(ReplayEndToEnd, change_made_offline_arrives_when_the_server_is_back) {
  ASSERT_EQ(window("GET", "/api/boards/B1").status, 200u);  // cached on the way through
  server.stop();

  // The server is stopped, so the gateway itself answers and marks the answer as queued.
  auto queued = window("PUT", "/api/boards/tasks/5", {{"Content-Type", "application/json"}}, R"({"title":"New title"})");
  EXPECT_EQ(queued.header("x-zelto-queued"), "1");
  EXPECT_FALSE(proxy->offline.online);
  EXPECT_EQ(pending_count(proxy->offline), 1u);

  // Drops what was recorded before the stop, so the requests seen from here on belong to the
  // restarted server.
  server.clear_requests();
  server.restart();
  RecordedRequest sent;
  // Needs a successful health probe first, since the gateway still counts as offline.
  ASSERT_TRUE(server.wait_for_request("PUT", "/api/boards/tasks/5", 20s, &sent));
  EXPECT_EQ(sent.body, R"({"title":"New title"})");
  // The request reaches the server before the gateway has handled the answer. Only the summary
  // tells that the outbox can be checked.
  ASSERT_TRUE(wait_for_summary(20s));
  std::lock_guard lock(mutex);
  // One replay with one change taken and none refused.
  EXPECT_EQ(summaries, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}}));
  EXPECT_TRUE(proxy->offline.online);
  EXPECT_EQ(pending_count(proxy->offline), 0u);
}

}  // namespace
}  // namespace zelto
