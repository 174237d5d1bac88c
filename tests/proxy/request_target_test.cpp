// Request targets that name no path of the server are refused, and no target, however it is
// spelled, sends a request (with the session's cookies) anywhere but to the configured server.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/cookie_jar.hpp"
#include "gateway_fixture.hpp"
#include "support/fake_server.hpp"

namespace zelto {
namespace {

using testing::FakeServer;
using testing::Reply;
using namespace std::chrono_literals;

struct TargetCase {
  const char* name;
  const char* target;  // "{other}": the port of a second listener on 127.0.0.1
  bool refused;        // 400 from the gateway; otherwise the configured server answers
  const char* upgrade = nullptr;
  const char* seen = nullptr;  // the target the server receives, when it matters
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetGateway : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    server.on("*", "*", Reply::json(R"({"ok":true})"));
    server.on_websocket("/api/ws", {.echo = true});
    // Whatever reaches this listener would be sent the session and could plant cookies.
    other.on("*", "*", Reply::json("{}").header("Set-Cookie", "planted=1; Path=/"));
    jar->store(server.url("/"), {"zelto_session=s3cret; Path=/; HttpOnly"});
    Config config;
    config.server = server.url();
    proxy = testing::start_gateway(config, jar);
    ASSERT_TRUE(proxy);
  }
  bool jar_has(std::string_view name) const {
    for (const auto& cookie : jar->cookies())
      if (cookie.name() == name) return true;
    return false;
  }

  FakeServer server;
  FakeServer other;
};

class UntrustedTarget : public TargetGateway, public ::testing::WithParamInterface<TargetCase> {
 protected:
  std::string target() const { return fmt::format(fmt::runtime(GetParam().target), fmt::arg("other", other.port())); }
};

TEST_P(UntrustedTarget, reaches_only_the_configured_server_or_is_refused) {
  const auto& c = GetParam();
  testing::HeaderList extra;
  if (c.upgrade) {
    extra = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  }
  auto answer = window(c.upgrade ? "GET" : "POST", target(), extra, c.upgrade ? "" : "{}");
  if (c.refused) {
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(server.request_count(), 0u);
  } else {
    EXPECT_NE(answer.status, 400u);
    ASSERT_TRUE(server.wait_for_requests(1));
    if (c.seen) {
      EXPECT_EQ(server.requests()[0].target, fmt::format(fmt::runtime(c.seen), fmt::arg("other", other.port())));
    }
  }
  EXPECT_EQ(other.connections_accepted(), 0u);
  EXPECT_FALSE(jar_has("planted"));
  EXPECT_TRUE(jar_has("zelto_session"));
  // The gateway goes on answering normally.
  EXPECT_EQ(window("GET", "/api/boards/1").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, UntrustedTarget,
    ::testing::Values(
        TargetCase{"user_info_form", "@127.0.0.1:{other}/api/x", true},
        TargetCase{"authority_form", "127.0.0.1:{other}", true},
        TargetCase{"port_form", ":{other}/api/x", true},
        TargetCase{"asterisk", "*", true},
        TargetCase{"query_alone", "?x=1", true},
        TargetCase{"other_scheme", "ftp://127.0.0.1:{other}/api/x", true},
        TargetCase{"user_info_upgrade", "@127.0.0.1:{other}/api/ws", true, "websocket"},
        TargetCase{"double_slash", "//127.0.0.1:{other}/api/x", false, nullptr, "//127.0.0.1:{other}/api/x"},
        TargetCase{"fragment_sign", "/api/x#@127.0.0.1:{other}/", false, nullptr, "/api/x%23@127.0.0.1:{other}/"},
        TargetCase{"at_in_query", "/api/x?@127.0.0.1:{other}/", false},
        TargetCase{"escaped_slashes", "/%2F%2F127.0.0.1:{other}/api/x", false},
        TargetCase{"stray_percent", "/api/100%/x", false, nullptr, "/api/100%25/x"},
        TargetCase{"absolute_form_elsewhere", "http://127.0.0.1:{other}/api/x", false, nullptr, "/api/x"},
        TargetCase{"double_slash_upgrade", "//127.0.0.1:{other}/api/ws", false, "websocket"}),
    [](const auto& info) { return std::string(info.param.name); });

// The in-window sign-in sends the provider named in the intercepted path on to the server.
TEST_F(TargetGateway, a_provider_path_stays_a_path_of_the_configured_server) {
  server.on("GET", "/api/health", Reply::json(R"({"status":"ok","desktop_sso":true})"));
  server.on("GET", "/api/auth/login/*", Reply::json(R"({"url":"https://idp.example/authorize"})"));
  const std::string provider = fmt::format("x#@127.0.0.1:{}/", other.port());
  ASSERT_EQ(window("GET", "/api/auth/login/" + provider).status, 200u);
  auto answer = window("GET", "/__zelto/sso-inapp");
  EXPECT_EQ(answer.status, 303u);
  testing::RecordedRequest seen;
  ASSERT_TRUE(server.wait_for_request("GET", fmt::format("/api/auth/login/x%23@127.0.0.1:{}/", other.port()), 10s,
                                      &seen));
  EXPECT_EQ(seen.query, "redirect=%2F");
  EXPECT_EQ(other.connections_accepted(), 0u);
}

}  // namespace
}  // namespace zelto
