// Who may use the gateway: Host, boot key, local cookie; and the start of the gateway itself.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <ostream>

#include "gateway_fixture.hpp"
#include "support/log_capture.hpp"

namespace zelto {
namespace {

using testing::HeaderList;
using testing::RawConnection;

// Fixture for the admission tests: a gateway that has a server configured. The server matters
// because without one even an /api request with a good Host and cookie is answered by the setup
// page with 200, as the NoServer test shows, so a refusal would be harder to tell apart.
class Admission : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    Config config;
    config.server = "http://127.0.0.1:9";  // never reached by these tests
    proxy = testing::start_gateway(config, jar);
    ASSERT_TRUE(proxy);
  }
  // Valid only after SetUp has started the gateway, since it reads the token from proxy. The token
  // is lower-case hex, so it goes into the query without escaping.
  std::string boot_target() const { return "/__zelto/boot?k=" + proxy->token; }
};

TEST(GatewayStart, first_start_binds_an_ephemeral_port_and_records_it) {
  testing::TempHome home;
  // The capture has to exist before the gateway starts, because the line it looks for is logged
  // during the start.
  testing::LogCapture log;
  auto proxy = testing::start_gateway(Config{});
  ASSERT_TRUE(proxy);
  EXPECT_NE(proxy->port, 0);
  // The bound port has to agree in three places: the running gateway, the config file read back
  // from the temporary home, and the gateway's own config in memory.
  auto saved = load_config();
  EXPECT_EQ(saved.port, proxy->port);
  EXPECT_EQ(proxy->config.read()->port, proxy->port);
  EXPECT_EQ(log.count("INFO zelto::proxy: local proxy on 127.0.0.1:" + std::to_string(proxy->port)), 1u);
  // The token is 64 lower-case hex digits, which is room for 32 bytes. The search for a character
  // outside that set finds none and returns npos.
  EXPECT_EQ(proxy->token.size(), 64u);
  EXPECT_EQ(proxy->token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GatewayStart, port_zero_is_replaced_by_the_bound_port) {
  testing::TempHome home;
  Config config;
  // A stored 0 differs from no stored port: the option holds a value here. Both must end with the
  // real port in the file, or the next start would read 0 again.
  config.port = 0;
  auto proxy = testing::start_gateway(config);
  ASSERT_TRUE(proxy);
  EXPECT_NE(proxy->port, 0);
  EXPECT_EQ(load_config().port, proxy->port);
}

TEST(GatewayStart, free_configured_port_is_kept_and_config_not_rewritten) {
  testing::TempHome home;
  // Find a free port, then give it back.
  std::uint16_t port;
  {
    // The probe lives in its own block so that its socket is closed before the gateway starts. If
    // it were still open, the gateway would find the port taken and fall back to another one.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  Config config;
  config.port = port;
  auto proxy = testing::start_gateway(config);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->port, port);
  // The configured port was usable, so there is nothing new to record. The absent file shows that
  // the start did not save the config at all.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST(GatewayStart, taken_port_falls_back_silently_and_records_the_new_one) {
  testing::TempHome home;
  boost::asio::io_context io;
  // This acceptor stays in scope until the end of the test, so the configured port is occupied
  // during the whole start.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  Config config;
  config.port = taken.local_endpoint().port();
  testing::LogCapture log;
  auto proxy = testing::start_gateway(config);
  ASSERT_TRUE(proxy);
  // start_gateway takes the config by value, so config.port here is still the occupied port and
  // not the one the gateway chose.
  EXPECT_NE(proxy->port, *config.port);
  EXPECT_EQ(load_config().port, proxy->port);
  EXPECT_EQ(log.lines().size(), 1u);  // only "local proxy on …"
}

TEST(GatewayStart, two_launches_have_two_tokens_and_boot_url_carries_the_current_one) {
  testing::TempHome home;
  // Both gateways run at the same time in one home. The boot URL must take port and token from the
  // proxy it is given, not from something the two share, such as the config file that both starts
  // write.
  auto first = testing::start_gateway(Config{});
  auto second = testing::start_gateway(Config{});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->token, second->token);
  EXPECT_EQ(boot_url(*second),
            "http://127.0.0.1:" + std::to_string(second->port) + "/__zelto/boot?k=" + second->token);
}

TEST(GatewayStart, server_url_is_absent_for_a_stored_address_that_is_not_a_url) {
  testing::TempHome home;
  Config config;
  config.server = "not a url";
  auto proxy = testing::start_gateway(config);
  ASSERT_TRUE(proxy);
  // A bad address does not stop the gateway from starting; it only leaves server_url without a
  // value.
  EXPECT_FALSE(server_url(*proxy));
  // The address is changed on the running gateway. The next server_url call must see it, so the
  // result of the first call may not be kept.
  proxy->config.write()->server = "https://tasks.example.org";
  ASSERT_TRUE(server_url(*proxy));
  EXPECT_EQ(server_url(*proxy)->origin(), "https://tasks.example.org");
}

TEST(GatewayState, hooks_are_set_once) {
  testing::TempHome home;
  auto proxy = testing::start_gateway(Config{});
  ASSERT_TRUE(proxy);
  // The hooks are null until they are set, so code that uses them has to check first.
  EXPECT_EQ(proxy->hooks.get(), nullptr);
  int first = 0, second = 0;
  UiHooks a, b;
  a.signed_in = [&] { ++first; };
  b.signed_in = [&] { ++second; };
  EXPECT_TRUE(proxy->hooks.set(std::move(a)));
  // The second set reports false and leaves the first hooks in place. Calling signed_in afterwards
  // raises the first counter to 1 and leaves the second at 0.
  EXPECT_FALSE(proxy->hooks.set(std::move(b)));
  proxy->hooks.get()->signed_in();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(GatewayState, external_navigation_window_lasts_600_seconds) {
  testing::TempHome home;
  auto proxy = testing::start_gateway(Config{});
  ASSERT_TRUE(proxy);
  auto now = std::chrono::steady_clock::now();
  // The gateway's clock is replaced by one that reads the local variable by reference. Adding to
  // that variable moves the gateway's time, so the test covers ten minutes without sleeping.
  proxy->now = [&] { return now; };
  EXPECT_FALSE(external_navigation_allowed(*proxy));
  allow_external_navigation(*proxy);
  EXPECT_TRUE(external_navigation_allowed(*proxy));
  // The end of the window is exclusive: at 599 seconds after the allow navigation is still
  // permitted, and one second later, at exactly 600, it is not.
  now += std::chrono::seconds(599);
  EXPECT_TRUE(external_navigation_allowed(*proxy));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(external_navigation_allowed(*proxy));
  allow_external_navigation(*proxy);  // a new allow restarts the window
  EXPECT_TRUE(external_navigation_allowed(*proxy));
  // Clearing ends the window at once. The clock has not moved since the last allow, so expiry
  // cannot be the reason for the refusal.
  clear_external_navigation(*proxy);
  EXPECT_FALSE(external_navigation_allowed(*proxy));
}

TEST(GatewayState, cookie_header_for_gives_the_jar_cookies_and_nothing_secure_over_http) {
  testing::TempHome home;
  auto jar = std::make_shared<CookieJar>();
  auto proxy = testing::start_gateway(Config{}, jar);
  ASSERT_TRUE(proxy);
  // An empty jar gives an empty string.
  EXPECT_EQ(cookie_header_for(*proxy, "https://tasks.example.org/api/ws"), "");
  // The jar is shared with the gateway, so cookies stored after the start are visible to it. The
  // Secure cookie may go to the https address only, while sid goes to both.
  jar->store("https://tasks.example.org/", {"sid=1; Path=/", "sec=2; Path=/; Secure"});
  EXPECT_EQ(cookie_header_for(*proxy, "http://tasks.example.org/api/ws"), "sid=1");
  // The order of the two cookies is left open, so each is searched for instead of comparing the
  // whole header.
  auto both = cookie_header_for(*proxy, "https://tasks.example.org/api/ws");
  EXPECT_NE(both.find("sid=1"), std::string::npos);
  EXPECT_NE(both.find("sec=2"), std::string::npos);
}

struct HostCase {
  const char* name;
  std::string host;  // "{port}" is replaced by the bound port; "-" leaves Host out
  unsigned status;
};
// googletest finds this overload by argument type and prints the case name in failure messages.
// Without it the struct would be shown as raw bytes.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Admission already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class HostCheck : public Admission, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostCheck, admits_only_the_two_loopback_names_with_the_port) {
  std::string host = GetParam().host;
  if (auto at = host.find("{port}"); at != std::string::npos) host.replace(at, 6, std::to_string(proxy->port));
  HeaderList headers;
  if (host != "-") headers.push_back({"Host", host});
  // The target carries the right boot key, so Host alone decides between 303 and 403.
  auto response = request("GET", boot_target(), headers);
  EXPECT_EQ(response.status, GetParam().status);
  if (GetParam().status == 403) {
    EXPECT_EQ(response.body, "Forbidden");
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  }
}

// Host is compared exactly. Forms that a browser would treat as the same address, such as capitals
// or a trailing dot after localhost, are refused, and so is the right address without its port.
INSTANTIATE_TEST_SUITE_P(Hosts, HostCheck,
                         ::testing::Values(HostCase{"ip_and_port", "127.0.0.1:{port}", 303},
                                           HostCase{"localhost_and_port", "localhost:{port}", 303},
                                           HostCase{"localhost_in_capitals", "LOCALHOST:{port}", 403},
                                           HostCase{"ip_without_port", "127.0.0.1", 403},
                                           HostCase{"other_port", "127.0.0.1:1", 403},
                                           HostCase{"other_name", "example.org:{port}", 403},
                                           HostCase{"trailing_dot", "localhost.:{port}", 403},
                                           HostCase{"not_text", "127.0.0.1:{port}\x80", 403},
                                           HostCase{"missing", "-", 403}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BootCase {
  const char* name;
  std::string query;  // "{t}" is the token
  unsigned status;
};
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootKey : public Admission, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootKey, must_carry_the_token_as_one_piece) {
  std::string query = GetParam().query;
  // 3 is the length of the placeholder. The token differs with each gateway, so it can be put in
  // only now.
  if (auto at = query.find("{t}"); at != std::string::npos) query.replace(at, 3, proxy->token);
  auto response = request("GET", "/__zelto/boot" + query, {{"Host", host()}});
  EXPECT_EQ(response.status, GetParam().status);
}

// The key is looked for among the pairs separated by "&", in any position. Its name is compared
// without decoding, so %6B does not count as k, and its value must be the whole token: one extra
// digit at the end is refused.
INSTANTIATE_TEST_SUITE_P(Queries, BootKey,
                         ::testing::Values(BootCase{"key_alone", "?k={t}", 303},
                                           BootCase{"key_after_another_pair", "?x=1&k={t}", 303},
                                           BootCase{"key_before_another_pair", "?k={t}&x=1", 303},
                                           BootCase{"escaped_key_name", "?%6B={t}", 403},
                                           BootCase{"other_token", "?k=00", 403},
                                           BootCase{"token_with_suffix", "?k={t}0", 403},
                                           BootCase{"no_query", "", 403},
                                           BootCase{"empty_query", "?", 403}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Admission, boot_with_an_escaped_token_is_forbidden) {
  std::string escaped;
  // Every character is escaped, so "a" becomes %61. Decoding would give back the right token, and
  // the 403 shows that the value is compared as it was sent.
  for (char c : proxy->token) escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  EXPECT_EQ(request("GET", "/__zelto/boot?k=" + escaped, {{"Host", host()}}).status, 403u);
}

TEST_F(Admission, boot_sets_the_local_cookie_and_takes_the_start_path_once) {
  *proxy->start_path.lock() = "/w/abc/board/1";
  // No cookie is sent: the key in the URL is enough, and the answer hands out the local cookie for
  // the requests that follow.
  auto first = request("GET", boot_target(), {{"Host", host()}});
  EXPECT_EQ(first.status, 303u);
  EXPECT_EQ(first.header("location"), "/w/abc/board/1");
  EXPECT_EQ(first.header("set-cookie"), "zelto_local=" + proxy->token + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(first.body, "");
  // The first boot emptied the start path, so the same key still works but now leads to the root.
  auto second = request("GET", boot_target(), {{"Host", host()}});
  EXPECT_EQ(second.header("location"), "/");
}

struct CookieCase {
  const char* name;
  std::vector<std::string> cookie_headers;  // "{c}" is the local cookie
  unsigned status;
};
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class CookieCheck : public Admission, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(CookieCheck, finds_the_local_cookie_in_any_piece) {
  HeaderList headers = {{"Host", host()}};
  // The value is copied because the parameter is shared and const, and the placeholder is replaced
  // in the copy.
  for (auto value : GetParam().cookie_headers) {
    if (auto at = value.find("{c}"); at != std::string::npos) value.replace(at, 3, local_cookie());
    headers.push_back({"Cookie", value});
  }
  // A local route that does not exist: 404 once admitted.
  EXPECT_EQ(request("GET", "/__zelto/nothing-here", headers).status, GetParam().status);
}

// The Cookie headers are all searched, each split at ";" with the pieces trimmed. A comma does not
// split, so "a=b, zelto_local=..." is one piece and does not match. A header with a byte such as
// \x80 is skipped whole, even when the right cookie stands before that byte.
INSTANTIATE_TEST_SUITE_P(
    Cookies, CookieCheck,
    ::testing::Values(CookieCase{"alone", {"{c}"}, 404}, CookieCase{"trimmed_pieces", {"a=b;  {c} "}, 404},
                      CookieCase{"in_a_second_header", {"a=b", "{c}"}, 404},
                      CookieCase{"missing", {"a=b"}, 403}, CookieCase{"no_cookie_header", {}, 403},
                      CookieCase{"other_token", {"zelto_local=00"}, 403},
                      CookieCase{"only_in_a_header_that_is_not_text", {"{c}; x=\x80"}, 403},
                      CookieCase{"comma_is_not_a_separator", {"a=b, {c}"}, 403}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Admission, sso_return_and_boot_need_no_local_cookie_every_other_local_route_does) {
  // Only admission is checked here, so any status other than 403 will do; how the sign-in itself
  // ends is left open.
  EXPECT_NE(request("GET", "/__zelto/sso?code=c&state=s", {{"Host", host()}}).status, 403u);
  EXPECT_EQ(request("GET", boot_target(), {{"Host", host()}}).status, 303u);
  EXPECT_EQ(request("GET", "/__zelto/status", {{"Host", host()}}).status, 403u);
  // The cookie is also required outside the local prefix, for paths meant for the server.
  EXPECT_EQ(request("GET", "/api/boards/1", {{"Host", host()}}).status, 403u);
}

TEST_F(Admission, forbidden_comes_before_reading_a_large_body) {
  RawConnection connection(proxy->port);
  // The header announces 100,000,000 bytes but only the start of the JSON is sent. A gateway that
  // waited for the body before checking Host would never answer.
  connection.send("POST /api/boards/columns/c1/tasks HTTP/1.1\r\nHost: evil.example\r\n"
                  "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{\"title\":");
  auto response = connection.read();
  EXPECT_EQ(response.status, 403u);
  EXPECT_TRUE(connection.closed());  // the unread body cannot be taken for a next request
}

TEST_F(Admission, malformed_requests_are_refused_and_the_gateway_keeps_serving) {
  // The pieces are a line that is no request, a header without a colon, a length that is not a
  // number, and 100,000 bytes without a line end. Each gets its own connection, and the boot
  // request at the end shows that the gateway survived them.
  for (std::string garbage : {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost\r\n\r\n"),
                              std::string("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
                              std::string(100000, 'A')}) {
    RawConnection connection(proxy->port);
    connection.send(garbage);
    auto response = connection.read();
    EXPECT_TRUE(response.status == 400u || response.status == 0u) << response.status;
  }
  EXPECT_EQ(request("GET", boot_target(), {{"Host", host()}}).status, 303u);
}

TEST_F(Admission, keeps_the_connection_alive_between_requests) {
  RawConnection connection(proxy->port);
  // All three requests use one connection, so a 404 must leave it open and leave no stray bytes
  // before the next response.
  for (int i = 0; i < 3; ++i) {
    connection.send(testing::request_text("GET", "/__zelto/nothing", window_headers()));
    auto response = connection.read();
    EXPECT_EQ(response.status, 404u);
    EXPECT_TRUE(response.keep_alive);
  }
  // The gateway has to honour the client's wish to close: the response still arrives complete, and
  // the connection ends after it.
  connection.send(testing::request_text("GET", "/__zelto/nothing", window_headers({{"Connection", "close"}})));
  EXPECT_EQ(connection.read().status, 404u);
  EXPECT_TRUE(connection.closed());
}

TEST(NoServer, every_request_gets_the_setup_page) {
  testing::TempHome home;
  auto proxy = testing::start_gateway(Config{});
  ASSERT_TRUE(proxy);
  testing::RawConnection connection(proxy->port);
  // Host and cookie are both right, so the request is admitted and the missing server alone
  // decides the answer. An API path gets the HTML page too, and no-store keeps the client from
  // storing that page under this path.
  connection.send(testing::request_text(
      "GET", "/api/boards/1",
      {{"Host", "127.0.0.1:" + std::to_string(proxy->port)}, {"Cookie", "zelto_local=" + proxy->token}}));
  auto response = connection.read();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.header("cache-control"), "no-store");
  EXPECT_NE(response.body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace zelto
