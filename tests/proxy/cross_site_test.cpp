// The server sees the gateway's Origin, never the page's: the gateway itself refuses a change or
// a WebSocket that another site started.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway_fixture.hpp"
#include "offline/outbox.hpp"
#include "support/fake_server.hpp"

namespace zelto {
namespace {

using testing::FakeServer;
using testing::Reply;
using namespace std::chrono_literals;

// A request with its Origin headers, and whether the gateway must turn it down. `origins` is a
// list because a request can carry the header twice or not at all.
struct OriginCase {
  const char* name;
  const char* method;
  const char* path;
  std::vector<const char*> origins;  // "{port}": the gateway's port
  bool refused;
};
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

// Puts a gateway in front of a fake server that answers any plain request with 200, so a 403 can
// only be the gateway's own.
class CrossSiteGateway : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    server.on("*", "*", Reply::json(R"({"ok":true})"));
    server.on_websocket("/api/ws", {.echo = true});
    Config config;
    config.server = server.url();
    proxy = testing::start_gateway(config, jar);
    ASSERT_TRUE(proxy);
  }
  // The gateway's port is known only once it runs, so `{port}` is filled in here; a text without
  // it, such as `null`, comes out unchanged. `fmt::runtime` is needed because the format is not a
  // compile-time constant.
  testing::HeaderList origin_headers(const std::vector<const char*>& origins) const {
    testing::HeaderList headers;
    for (const char* origin : origins)
      headers.emplace_back("Origin", fmt::format(fmt::runtime(origin), fmt::arg("port", proxy->port)));
    return headers;
  }

  FakeServer server;
};

class CrossSite : public CrossSiteGateway, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(CrossSite, a_change_from_another_site_is_refused_before_it_reaches_the_server) {
  const auto& c = GetParam();
  auto answer = window(c.method, c.path, origin_headers(c.origins), R"({"title":"x"})");
  if (c.refused) {
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, "Forbidden");
    // Must be read before the GET at the end of the test, which does reach the server and would
    // raise the count.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(pending_count(proxy->offline), 0u);  // not queued either
  } else {
    EXPECT_EQ(answer.status, 200u);
    testing::RecordedRequest seen;
    ASSERT_TRUE(server.wait_for_request(c.method, c.path, 10s, &seen));
    // The gateway puts the server's own origin in place of the page's. For a request that came
    // without the header, nothing is checked.
    if (!c.origins.empty()) {
      EXPECT_EQ(seen.header("Origin"), server.url());
    }
  }
  // A plain read still gets through after either outcome, so a refusal does not leave the gateway
  // stuck.
  EXPECT_EQ(window("GET", "/api/boards/1").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CrossSite,
    ::testing::Values(
        OriginCase{"post_from_another_site", "POST", "/api/boards/columns/c1/tasks", {"http://evil.example"}, true},
        OriginCase{"put_from_an_opaque_origin", "PUT", "/api/boards/tasks/1", {"null"}, true},
        OriginCase{"delete_from_another_local_port", "DELETE", "/api/boards/tasks/1", {"http://127.0.0.1:1"}, true},
        OriginCase{"patch_from_https_of_the_gateway_host", "PATCH", "/api/x", {"https://127.0.0.1:{port}"}, true},
        OriginCase{"origin_in_capitals", "POST", "/api/x", {"HTTP://127.0.0.1:{port}"}, true},
        OriginCase{"upload_from_another_site", "POST", "/api/upload", {"http://evil.example"}, true},
        OriginCase{"second_origin_from_another_site", "POST", "/api/x", {"http://127.0.0.1:{port}", "http://evil.example"}, true},
        OriginCase{"extension_method", "PURGE", "/api/x", {"http://evil.example"}, true},
        OriginCase{"post_from_the_gateway", "POST", "/api/boards/columns/c1/tasks", {"http://127.0.0.1:{port}"}, false},
        OriginCase{"put_from_localhost", "PUT", "/api/boards/tasks/1", {"http://localhost:{port}"}, false},
        OriginCase{"post_without_origin", "POST", "/api/x", {}, false},
        OriginCase{"provider_posts_back_to_sign_in", "POST", "/api/auth/callback", {"https://idp.example"}, false},
        OriginCase{"get_from_another_site", "GET", "/api/boards/1", {"http://evil.example"}, false},
        OriginCase{"options_from_another_site", "OPTIONS", "/api/x", {"http://evil.example"}, false},
        OriginCase{"post_outside_the_api", "POST", "/uploads/x", {"http://evil.example"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct UpgradeCase {
  const char* name;
  const char* origin;  // "{port}": the gateway's port
  bool refused;
};
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

class CrossSiteWebSocket : public CrossSiteGateway, public ::testing::WithParamInterface<UpgradeCase> {};

// A WebSocket handshake is a GET, which the rule for changes lets through from another site, so it
// needs a refusal of its own.
TEST_P(CrossSiteWebSocket, a_websocket_from_another_site_is_not_bridged) {
  const auto& c = GetParam();
  auto answer = window("GET", "/api/ws",
                       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Origin", fmt::format(fmt::runtime(c.origin), fmt::arg("port", proxy->port))}});
  if (c.refused) {
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(server.request_count(), 0u);
  } else {
    // 101 shows only that the gateway agreed to the upgrade; the wait below shows that a
    // connection reached the server as well.
    EXPECT_EQ(answer.status, 101u);
    std::shared_ptr<testing::FakeWebSocket> ws;
    EXPECT_TRUE(server.wait_for_websocket(&ws));
  }
  EXPECT_EQ(window("GET", "/api/boards/1").status, 200u);
}

// Browsers send `null` for an opaque origin, such as that of a sandboxed frame, and it is treated
// like a foreign site.
INSTANTIATE_TEST_SUITE_P(Origins, CrossSiteWebSocket,
                         ::testing::Values(UpgradeCase{"another_site", "http://evil.example", true},
                                           UpgradeCase{"opaque", "null", true},
                                           UpgradeCase{"the_gateway", "http://127.0.0.1:{port}", false},
                                           UpgradeCase{"localhost", "http://localhost:{port}", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
