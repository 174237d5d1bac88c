// The gateway in front of a server that speaks https: pages and cookies go through, and a
// server the trusted roots do not vouch for gets nothing and the page gets the failure answer.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "gateway_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"

namespace zelto {
namespace {

using testing::FakeServer;
using testing::FakeServerOptions;
using testing::Reply;
using testing::SetCookie;

// The roots the program ships with, without the test authority. Static: the gateway's
// client keeps a view of them for as long as it lives.
std::string_view production_roots() {
  static const std::string roots = [] {
    std::ifstream file("/etc/ssl/certs/ca-certificates.crt");
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }();
  return roots;
}

class GatewayTls : public testing::GatewayFixture {
 protected:
  void start(StartOptions options = {}) {
    Config config;
    config.server = server.url();
    proxy = testing::start_gateway(config, jar, options);
    ASSERT_TRUE(proxy);
  }

  FakeServer server{FakeServerOptions{.tls = true}};
};

TEST_F(GatewayTls, page_request_reaches_the_https_server_and_its_answer_comes_back) {
  ASSERT_TRUE(server.url().starts_with("https://"));
  server.on("GET", "/w/abc/board/1", Reply::html("<html><head></head><body>Board one</body></html>"));
  server.on("GET", "/uploads/report.bin", Reply::generated(3 * 1024 * 1024));
  start();

  auto page = window("GET", "/w/abc/board/1", {{"Accept", "text/html"}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("Board one"), std::string::npos);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_TRUE(server.requests()[0].tls);

  // A download streams over the same encrypted connection kind, byte for byte.
  auto download = window("GET", "/uploads/report.bin");
  EXPECT_EQ(download.status, 200u);
  ASSERT_TRUE(download.complete);
  ASSERT_EQ(download.body.size(), 3u * 1024 * 1024);
  for (std::size_t i = 0; i < download.body.size(); i += 4093)
    ASSERT_EQ(download.body[i], testing::generated_byte(i)) << "at " << i;
}

TEST_F(GatewayTls, secure_cookies_of_the_https_server_are_kept_and_sent_back) {
  server.on("POST", "/api/auth/dev-login",
            Reply::json(R"({"ok":true})")
                .cookie(SetCookie{.name = "sid",
                                  .value = "s3cret",
                                  .max_age = 3600,
                                  .path = "/",
                                  .secure = true,
                                  .http_only = true,
                                  .same_site = "Lax"}));
  server.on("GET", "/api/auth/me", Reply::json(R"({"id":"u1"})"));
  start();

  auto login = window("POST", "/api/auth/dev-login", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(login.status, 200u);
  EXPECT_EQ(login.count("set-cookie"), 0u);  // the page never sees the server's cookies

  auto me = window("GET", "/api/auth/me");
  EXPECT_EQ(me.status, 200u);
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.requests()[1].headers_named("cookie"), std::vector<std::string>{"sid=s3cret"});
}

struct UntrustedCase {
  const char* name;
  const char* target;
  const char* accept;
  unsigned status;
  const char* failure_text;  // in the gateway's answer
};
void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }

class GatewayTlsUntrusted : public GatewayTls, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(GatewayTlsUntrusted, server_not_signed_by_the_trusted_roots_gets_nothing_and_the_page_gets_the_failure) {
  const auto& c = GetParam();
  server.on("GET", "*", Reply::html("<html><head></head><body>Secret board</body></html>"));
  testing::LogCapture log;
  start(StartOptions{.trusted_roots = production_roots()});

  auto response = window("GET", c.target, {{"Accept", c.accept}});
  EXPECT_EQ(response.status, c.status);
  EXPECT_NE(response.body.find(c.failure_text), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find("Secret board"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());  // no request went over the unverified connection

  // A certificate failure is reported, and is no sign of being offline: no cached copy
  // stands in for the server the user cannot trust.
  EXPECT_TRUE(proxy->offline.online.load());
  const std::string warning = std::string("WARN zelto::proxy: ") + c.target + ": ";
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.starts_with(warning);
  EXPECT_EQ(warnings, 1u) << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayTlsUntrusted,
    ::testing::Values(UntrustedCase{"page", "/w/abc/board/1", "text/html", 200, "Server unreachable"},
                      UntrustedCase{"api_call", "/api/auth/desktop/status", "application/json", 502,
                                    "Zelto server unreachable"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
