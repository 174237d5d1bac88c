// Requests while the server cannot be reached, and changes: cache answers, the outbox, limits.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "gateway_fixture.hpp"
#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "proxy/request_handler.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"

namespace zelto {
namespace {

using testing::FakeServer;
using testing::RawConnection;
using testing::RecordedRequest;
using testing::Reply;

const std::string kMeta = "<meta name=\"zelto-desktop\" content=\"0.7.1\">";

class Offline : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    Config config;
    config.server = server.url();
    proxy = testing::start_gateway(config, jar);
    ASSERT_TRUE(proxy);
  }
  bool online() const { return proxy->offline.online.load(); }
  void cache(std::string_view key, std::string_view type, std::string_view body) {
    write_cached(proxy->offline, key, type, body);
  }
  RecordedRequest last_request() {
    auto all = server.requests();
    return all.empty() ? RecordedRequest{} : all.back();
  }

  FakeServer server;
};

TEST_F(Offline, unreachable_server_switches_offline_and_answers_from_the_cache) {
  cache("/api/boards/1", "application/json", R"({"id":"1"})");
  server.stop();
  auto response = window("GET", "/api/boards/1");
  EXPECT_FALSE(online());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"id":"1"})");
  ASSERT_EQ(response.headers.size() >= 3, true);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("x-zelto-offline"), "1");
  EXPECT_EQ(response.header("cache-control"), "no-store");
}

TEST_F(Offline, while_offline_cacheable_gets_never_reach_the_server) {
  cache("/api/boards/1", "application/json", "{}");
  set_online(proxy->offline, false);
  EXPECT_EQ(window("GET", "/api/boards/1").status, 200u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Offline, uncached_json_answers_offline_unavailable) {
  set_online(proxy->offline, false);
  auto response = window("GET", "/api/boards/2", {{"Accept", "application/json"}});
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.body, R"({"error":"offline_unavailable"})");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("x-zelto-offline"), "1");
}

TEST_F(Offline, uncached_page_answers_the_shell_with_the_desktop_marker) {
  cache("__shell__", "text/html; charset=utf-8", "<html><head></head><body>app</body></html>");
  set_online(proxy->offline, false);
  auto response = window("GET", "/w/abc/board/1", {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "<html><head>" + kMeta + "</head><body>app</body></html>");
  EXPECT_EQ(response.header("x-zelto-offline"), "1");
}

TEST_F(Offline, page_without_shell_answers_the_unreachable_page) {
  set_online(proxy->offline, false);
  auto response = window("GET", "/w/abc", {{"Accept", "text/html"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(response.body.find("Server unreachable"), std::string::npos);
}

TEST_F(Offline, unreachable_non_cacheable_request_answers_the_short_text_under_api) {
  server.stop();
  auto response = window("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.body, "Zelto server unreachable");
  EXPECT_FALSE(online());
}

TEST_F(Offline, cacheable_get_answered_503_goes_offline_and_uses_the_cache) {
  cache("/api/boards/3", "application/json", R"({"cached":true})");
  server.on("GET", "/api/boards/3", Reply::json(R"({"error":"busy"})", 503));
  auto response = window("GET", "/api/boards/3");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"cached":true})");
  EXPECT_FALSE(online());
}

TEST_F(Offline, non_cacheable_get_answered_503_passes_unchanged_and_stays_online) {
  server.on("GET", "/api/auth/logout-all", Reply::json(R"({"error":"busy"})", 503));
  server.on("GET", "/collab/x", Reply::text("busy", 503));
  auto response = window("GET", "/collab/x");
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.body, "busy");
  EXPECT_TRUE(online());
}

TEST_F(Offline, logout_wipes_the_offline_data_whatever_the_answer) {
  cache("/api/boards/1", "application/json", "{}");
  server.on("POST", "/api/auth/logout", Reply::json(R"({"error":"x"})", 500));
  auto response = window("POST", "/api/auth/logout");
  EXPECT_EQ(response.status, 500u);
  EXPECT_FALSE(read_cached(proxy->offline, "/api/boards/1"));
}

TEST_F(Offline, logout_that_cannot_reach_the_server_wipes_nothing) {
  cache("/api/boards/1", "application/json", "{}");
  server.stop();
  window("POST", "/api/auth/logout");
  EXPECT_TRUE(read_cached(proxy->offline, "/api/boards/1"));
}

TEST_F(Offline, garbage_from_the_server_is_a_warning_and_the_unreachable_answer) {
  // A "server" that answers nonsense and hangs up.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor liar(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread answer([&] {
    for (int i = 0; i < 2; ++i) {
      auto socket = liar.accept();
      char buffer[4096];
      boost::system::error_code ec;
      socket.read_some(boost::asio::buffer(buffer), ec);
      boost::asio::write(socket, boost::asio::buffer(std::string_view("SPEAK FRIEND\r\n\r\n")), ec);
    }
  });
  proxy->config.write()->server = "http://127.0.0.1:" + std::to_string(liar.local_endpoint().port());
  testing::LogCapture log;
  auto page = window("GET", "/w/1");
  auto api = window("GET", "/api/boards/1");
  answer.join();
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Server unreachable"), std::string::npos);
  EXPECT_EQ(api.status, 502u);
  EXPECT_TRUE(online());
  bool warned = false;
  for (const auto& line : log.lines()) warned = warned || line.starts_with("WARN zelto::proxy: /w/1: ");
  EXPECT_TRUE(warned);
}

TEST_F(Offline, upload_is_always_forwarded_and_an_uploads_path_is_a_change) {
  server.on("POST", "/api/upload", Reply::json("{}"));
  set_online(proxy->offline, false);
  EXPECT_EQ(window("POST", "/api/upload", {{"Content-Type", "image/png"}}, "png").status, 200u);
  EXPECT_EQ(server.request_count(), 1u);
  auto change = window("POST", "/api/uploads/x", {{"Content-Type", "image/png"}}, "png");
  EXPECT_EQ(change.status, 503u);  // a change that cannot be applied offline
  EXPECT_EQ(change.body, R"({"error":"offline_unavailable"})");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Offline, change_while_offline_is_queued_with_its_local_answer) {
  set_online(proxy->offline, false);
  auto response = window("POST", "/api/notifications/read-all");
  EXPECT_EQ(response.status, 204u);
  EXPECT_EQ(response.header("x-zelto-queued"), "1");
  EXPECT_EQ(pending_count(proxy->offline), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Offline, change_behind_a_waiting_outbox_is_queued_although_the_server_is_up) {
  push_outbox(proxy->offline, Queued{"POST", "/api/notifications/read-all", std::nullopt, ""});
  server.on("*", "/api/*", Reply::json("{}"));
  auto response = window("PUT", "/api/notifications/n1/read", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(response.header("x-zelto-queued"), "1");
  EXPECT_EQ(pending_count(proxy->offline), 2u);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(online());
}

TEST_F(Offline, change_that_meets_a_gone_server_or_a_502_is_queued) {
  server.on("PUT", "/api/notifications/n1/read", Reply::status_only(502));
  auto first = window("PUT", "/api/notifications/n1/read");
  EXPECT_EQ(first.header("x-zelto-queued"), "1");
  EXPECT_FALSE(online());
  EXPECT_EQ(pending_count(proxy->offline), 1u);
}

TEST_F(Offline, change_answered_by_the_server_reaches_the_page) {
  server.on("PUT", "/api/boards/tasks/t1", Reply::json(R"({"task":{"id":"t1"}})", 409));
  auto response = window("PUT", "/api/boards/tasks/t1", {{"Content-Type", "application/json"}}, R"({"title":"x"})");
  EXPECT_EQ(response.status, 409u);
  EXPECT_EQ(response.body, R"({"task":{"id":"t1"}})");
  EXPECT_FALSE(response.header("x-zelto-queued"));
}

TEST_F(Offline, change_body_limit_is_exact) {
  server.on("PUT", "/api/boards/tasks/t1", Reply::json("{}"));
  std::string at_limit(kChangeBodyLimit, 'a');
  EXPECT_EQ(window("PUT", "/api/boards/tasks/t1", {{"Content-Type", "text/plain"}}, at_limit).status, 200u);
  EXPECT_EQ(last_request().body.size(), kChangeBodyLimit);
  std::string over(kChangeBodyLimit + 1, 'a');
  auto response = window("PUT", "/api/boards/tasks/t1", {{"Content-Type", "text/plain"}}, over);
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Offline, chunked_change_body_over_the_limit_is_too_large) {
  server.on("PUT", "/api/boards/tasks/t1", Reply::json("{}"));
  RawConnection connection(proxy->port);
  auto headers = window_headers({{"Transfer-Encoding", "chunked"}});
  connection.send(testing::request_text("PUT", "/api/boards/tasks/t1", headers));
  std::string piece(1 << 20, 'b');
  for (int i = 0; i < 21; ++i) connection.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  connection.send("0\r\n\r\n");
  EXPECT_EQ(connection.read().status, 413u);
  EXPECT_EQ(server.request_count(), 0u);
}

struct IdCase {
  const char* name;
  std::string path;
  std::string content_type;
  std::string body;
  bool gets_id;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class IdentifierInsertion : public Offline, public ::testing::WithParamInterface<IdCase> {};

TEST_P(IdentifierInsertion, names_new_tasks_pages_and_comments) {
  server.on("POST", "/api/*", Reply::json("{}", 201));
  const auto& c = GetParam();
  auto response = window("POST", c.path, {{"Content-Type", c.content_type}}, c.body);
  EXPECT_EQ(response.status, 201u);
  auto sent = last_request().body;
  if (!c.gets_id) {
    auto parsed = nlohmann::json::parse(sent, nullptr, false);
    bool added = parsed.is_object() && parsed.contains("id") && !nlohmann::json::parse(c.body, nullptr, false).contains("id");
    EXPECT_FALSE(added) << sent;
    return;
  }
  auto json = nlohmann::json::parse(sent);
  ASSERT_TRUE(json["id"].is_string()) << sent;
  EXPECT_TRUE(std::regex_match(json["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(json["title"], "t");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, IdentifierInsertion,
    ::testing::Values(IdCase{"task", "/api/boards/columns/c1/tasks", "application/json", R"({"title":"t"})", true},
                      IdCase{"page", "/api/workspaces/w1/pages", "application/json", R"({"title":"t"})", true},
                      IdCase{"comment", "/api/boards/tasks/t1/comments", "application/json; charset=utf-8",
                             R"({"title":"t"})", true},
                      IdCase{"empty_segment", "/api/boards/columns//tasks", "application/json", R"({"title":"t"})", true},
                      IdCase{"trailing_slash", "/api/boards/columns/c1/tasks/", "application/json",
                             R"({"title":"t"})", false},
                      IdCase{"not_json_type", "/api/boards/columns/c1/tasks", "text/plain", R"({"title":"t"})", false},
                      IdCase{"array_body", "/api/boards/columns/c1/tasks", "application/json", R"([1])", false},
                      IdCase{"other_path", "/api/boards/columns/c1", "application/json", R"({"title":"t"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Offline, present_id_is_kept_and_json_is_sent_compact_with_sorted_keys) {
  server.on("POST", "/api/*", Reply::json("{}", 201));
  window("POST", "/api/boards/columns/c1/tasks", {{"Content-Type", "application/json"}},
         R"({ "title": "t", "id": 7, "assignees": [] })");
  EXPECT_EQ(last_request().body, R"({"assignees":[],"id":7,"title":"t"})");
}

TEST_F(Offline, text_body_is_sent_as_received) {
  server.on("POST", "/api/*", Reply::json("{}", 201));
  const std::string body = R"({ "title": "t" })";
  window("POST", "/api/boards/columns/c1/tasks", {{"Content-Type", "text/plain"}}, body);
  EXPECT_EQ(last_request().body, body);
}

}  // namespace
}  // namespace zelto
