// Task edits that cannot reach the server, through the running gateway: the page gets the
// patched task at once, the cached board shows it, and the change waits in the outbox.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "gateway_fixture.hpp"
#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "support/fake_server.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::Reply;

// Board 1: column c1 holds task 5 "Five" and task 6 "Six".
const json kBoard = json::parse(R"({"id":"1","labels":[],"columns":[{"id":"c1","tasks":[
  {"id":"5","title":"Five","position":65536.0,"priority":0,"labels":[],"assignees":[]},
  {"id":"6","title":"Six","position":131072.0,"priority":0,"labels":[],"assignees":[]}]}]})");

class OfflineEdits : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    Config config;
    config.server = server.url();
    // No replay: a queued change must stay queued while the test looks at it.
    StartOptions options;
    options.replay.wait_cycle = []() -> boost::asio::awaitable<bool> { co_return false; };
    proxy = testing::start_gateway(config, jar, std::move(options));
    ASSERT_TRUE(proxy);
    write_cached_json(proxy->offline, "/api/auth/me", {{"user", {{"id", "u1"}}}});
    write_cached_json(proxy->offline, "/api/boards/1", kBoard);
  }
  std::vector<Queued> outbox() const { return *proxy->offline.outbox.lock(); }
  std::size_t requests_to(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.method == method && request.path == path;
    return n;
  }
  // The board as the page reads it while offline.
  json board_offline() {
    set_online(proxy->offline, false);
    auto response = window("GET", "/api/boards/1", {{"Accept", "application/json"}});
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("x-zelto-offline"), "1");
    return json::parse(response.body, nullptr, false);
  }

  FakeServer server;
};

enum class Reach { offline_flag, server_gone, server_busy, outbox_waiting };

struct EditCase {
  const char* name;
  Reach reach;
  std::size_t puts_sent;   // the PUT as the server saw it before the change was queued
  bool stays_online;
  std::size_t queued_before;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class QueuedEdit : public OfflineEdits, public ::testing::WithParamInterface<EditCase> {};

TEST_P(QueuedEdit, answers_the_patched_task_and_the_cached_board_shows_it) {
  const auto& c = GetParam();
  switch (c.reach) {
    case Reach::offline_flag: set_online(proxy->offline, false); break;
    case Reach::server_gone: server.stop(); break;
    case Reach::server_busy: server.on("PUT", "/api/boards/tasks/5", Reply::json(R"({"error":"busy"})", 503)); break;
    case Reach::outbox_waiting:
      push_outbox(proxy->offline, Queued{"POST", "/api/notifications/read-all", std::nullopt, ""});
      server.on("*", "/api/*", Reply::json("{}"));
      break;
  }

  auto response = window("PUT", "/api/boards/tasks/5", {{"Content-Type", "application/json"}},
                         R"({ "title": "Renamed", "priority": 2 })");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("x-zelto-queued"), "1");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_FALSE(response.header("x-zelto-offline"));
  auto task = json::parse(response.body, nullptr, false);
  ASSERT_TRUE(task.is_object()) << response.body;
  EXPECT_EQ(response.body, task.dump());  // compact
  EXPECT_EQ(task["id"], "5");
  EXPECT_EQ(task["title"], "Renamed");
  EXPECT_EQ(task["priority"], 2);
  EXPECT_TRUE(task["updated_at"].is_string());

  EXPECT_EQ(requests_to("PUT", "/api/boards/tasks/5"), c.puts_sent);
  EXPECT_EQ(proxy->offline.online.load(), c.stays_online);
  auto queued = outbox();
  ASSERT_EQ(queued.size(), c.queued_before + 1);
  EXPECT_EQ(queued.back().method, "PUT");
  EXPECT_EQ(queued.back().path, "/api/boards/tasks/5");
  EXPECT_EQ(queued.back().body, (json{{"title", "Renamed"}, {"priority", 2}}));
  EXPECT_EQ(queued.back().label, "Renamed");

  auto board = board_offline();
  ASSERT_TRUE(board.is_object());
  const auto& tasks = board["columns"][0]["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0], task);
  EXPECT_EQ(tasks[1], kBoard["columns"][0]["tasks"][1]);
  EXPECT_EQ(requests_to("GET", "/api/boards/1"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reaches, QueuedEdit,
    ::testing::Values(EditCase{"while_offline", Reach::offline_flag, 0, false, 0},
                      EditCase{"server_gone", Reach::server_gone, 0, false, 0},
                      EditCase{"server_answers_503", Reach::server_busy, 1, false, 0},
                      EditCase{"behind_a_waiting_change_with_the_server_up", Reach::outbox_waiting, 0, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfflineEdits, two_edits_offline_are_both_on_the_board) {
  set_online(proxy->offline, false);
  window("PUT", "/api/boards/tasks/5", {{"Content-Type", "application/json"}}, R"({"title":"A"})");
  auto second = window("PUT", "/api/boards/tasks/6", {{"Content-Type", "application/json"}}, R"({"priority":3})");
  EXPECT_EQ(second.status, 200u);
  auto board = board_offline();
  EXPECT_EQ(board["columns"][0]["tasks"][0]["title"], "A");
  EXPECT_EQ(board["columns"][0]["tasks"][1]["priority"], 3);
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OfflineEdits, task_created_offline_gets_its_id_from_the_gateway_in_answer_board_and_outbox) {
  set_online(proxy->offline, false);
  auto response = window("POST", "/api/boards/columns/c1/tasks", {{"Content-Type", "application/json"}},
                         R"({"title":"Buy milk"})");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("x-zelto-queued"), "1");
  auto task = json::parse(response.body, nullptr, false);
  ASSERT_TRUE(task.is_object() && task["id"].is_string()) << response.body;
  const std::string id = task["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(task["title"], "Buy milk");

  auto queued = outbox();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(queued[0].body);
  EXPECT_EQ((*queued[0].body)["id"], id);
  auto board = board_offline();
  const auto& tasks = board["columns"][0]["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2]["id"], id);
}

TEST_F(OfflineEdits, edit_of_a_task_no_cached_board_holds_is_offline_unavailable_and_not_queued) {
  set_online(proxy->offline, false);
  auto response = window("PUT", "/api/boards/tasks/9", {{"Content-Type", "application/json"}}, R"({"title":"x"})");
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.body, R"({"error":"offline_unavailable"})");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("x-zelto-offline"), "1");
  EXPECT_FALSE(response.header("x-zelto-queued"));
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(board_offline(), kBoard);
}

}  // namespace
}  // namespace zelto
