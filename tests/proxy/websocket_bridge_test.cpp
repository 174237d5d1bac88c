// The WebSocket bridge through the running gateway: a real WebSocket client plays the page,
// the fake Zelto server the server.

#include "proxy/websocket_bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "config/cookie_jar.hpp"
#include "gateway_fixture.hpp"
#include "proxy/proxy.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"
#include "support/ws_test_client.hpp"

namespace zelto {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The page's side: the main window's Host and local cookie, then `extra` (a later header of
// the same name replaces an earlier one).
class BridgeFixture : public GatewayFixture {
 protected:
  // Tests set up their server first and pass its address here. A failed assertion returns from
  // start() alone, but when SetUp() made the call it also keeps the test body from running.
  void start(const std::string& server_address) {
    Config config;
    config.server = server_address;
    proxy = start_gateway(config, jar);
    ASSERT_TRUE(proxy);
  }
  // Gives null when the upgrade is not answered with a WebSocket; `handshake`, if passed, then
  // still holds the status and headers of the answer.
  std::unique_ptr<WsTestClient> page(const std::string& path = "/api/ws",
                                     std::vector<HeaderField> extra = {},
                                     WsHandshake* handshake = nullptr) {
    // The local cookie goes in first so that a Cookie in `extra` takes its place. A test that
    // sends its own Cookie must therefore repeat local_cookie() in it, or the gateway answers 403.
    std::vector<HeaderField> headers{{"Cookie", local_cookie()}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return WsTestClient::connect("ws://" + host() + path, std::move(headers), handshake);
  }
  // A page that speaks WebSocket by hand, to send what no client library would; `status`
  // gets the gateway's answer to the upgrade.
  std::unique_ptr<RawConnection> raw_page(unsigned* status) {
    auto connection = std::make_unique<RawConnection>(proxy->port);
    connection->send(request_text("GET", "/api/ws",
                                  window_headers({{"Upgrade", "websocket"},
                                                  {"Connection", "Upgrade"},
                                                  {"Sec-WebSocket-Version", "13"},
                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})));
    *status = connection->read(true).status;
    // The connection stays open after the answer, so the caller can go on to write raw frames on
    // it.
    return connection;
  }
};

// Puts the gateway in front of a server that echoes on /api/ws. The server is built in the
// constructor, because TLS has to be chosen before SetUp() asks for its address.
class WebSocketBridge : public BridgeFixture {
 protected:
  explicit WebSocketBridge(bool tls = false) : server_(FakeServerOptions{.tls = tls}) {}
  void SetUp() override {
    server_.on_websocket("/api/ws", {.echo = true});
    start(server_.url());
  }
  // Waits for the WebSocket with this number, counted from 0 over the life of the server: the
  // second page of a test is index 1. A timeout is recorded as a failure but does not stop the
  // caller.
  std::shared_ptr<FakeWebSocket> server_side(std::size_t index = 0) {
    std::shared_ptr<FakeWebSocket> ws;
    EXPECT_TRUE(server_.wait_for_websocket(&ws, 10s, index));
    return ws;
  }

  FakeServer server_;
};

// An empty optional means that the request has no Upgrade header at all, which is a different case
// from a header with an empty value.
struct UpgradeCase {
  std::string name;
  std::optional<std::string> header;
  bool bridged;
};
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

class UpgradeHeader : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeHeader, only_the_websocket_protocol_alone_is_an_upgrade) {
  const auto& c = GetParam();
  std::optional<std::string_view> header;
  // The view points into the test parameter, which outlives the call, so nothing is copied.
  if (c.header) header = *c.header;
  EXPECT_EQ(is_websocket_upgrade(header), c.bridged);
}

// The control_byte row is built with its length: eight letters and the byte 1 make nine bytes, as
// many as "websocket" has, so a check of the length or of the first letters would not refuse it.
// The padded row shows that the value is not trimmed here.
INSTANTIATE_TEST_SUITE_P(
    Spellings, UpgradeHeader,
    ::testing::Values(UpgradeCase{"lower", "websocket", true},
                      UpgradeCase{"capitalised", "WebSocket", true},
                      UpgradeCase{"upper", "WEBSOCKET", true},
                      UpgradeCase{"second_protocol", "websocket, h2c", false},
                      UpgradeCase{"padded", " websocket", false},
                      UpgradeCase{"other", "h2c", false},
                      UpgradeCase{"empty", "", false},
                      UpgradeCase{"absent", std::nullopt, false},
                      UpgradeCase{"control_byte", std::string("websocke\x01", 9), false}),
    [](const auto& info) { return info.param.name; });

// The same question as in UpgradeCase, asked of the whole gateway: `upgrade` is sent as the page's
// Upgrade header, and `bridged` tells whether a WebSocket or an ordinary answer must come of it.
struct SpellingCase {
  std::string name;
  std::string upgrade;
  bool bridged;
};
void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class UpgradeThroughGateway : public WebSocketBridge,
                              public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(UpgradeThroughGateway, is_bridged_only_for_the_websocket_protocol_alone) {
  const auto& c = GetParam();
  WsHandshake handshake;
  auto client = page("/api/ws", {{"Upgrade", c.upgrade}}, &handshake);
  if (c.bridged) {
    ASSERT_TRUE(client) << handshake.error;
    EXPECT_EQ(handshake.status, 101u);
    // Fails the test if the server got no WebSocket, so the echo below is known to have a bridge
    // behind it.
    auto ws = server_side();
    client->send_text("hi");
    EXPECT_TRUE(client->wait_for_message(WsMessage::text("hi")));
  } else {
    // An ordinary request: forwarded as such, the server opens no WebSocket.
    EXPECT_FALSE(client);
    EXPECT_NE(handshake.status, 101u);
    EXPECT_TRUE(server_.wait_for_request("GET", "/api/ws"));
    // Checked after the request has arrived; earlier, an empty list would prove nothing.
    EXPECT_TRUE(server_.websockets().empty());
    EXPECT_EQ(handshake.status, 404u);  // the fake server's answer, passed through
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, UpgradeThroughGateway,
    ::testing::Values(SpellingCase{"lower", "websocket", true},
                      SpellingCase{"capitalised", "WebSocket", true},
                      SpellingCase{"upper", "WEBSOCKET", true},
                      SpellingCase{"mixed", "wEbSoCkEt", true},
                      SpellingCase{"second_protocol", "websocket, h2c", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebSocketBridge, reaches_the_same_path_and_query_with_the_jars_cookies_and_origin) {
  // Stored before the page connects, since the gateway takes the cookies for the server from the
  // jar during the upgrade.
  jar->store(server_.url("/"), {"zelto_session=abc; Path=/; HttpOnly"});
  WsHandshake handshake;
  auto client = page("/api/ws?workspace_id=7",
                     {{"Cookie", local_cookie() + "; page=1"}, {"User-Agent", "PageAgent/1"}},
                     &handshake);
  ASSERT_TRUE(client) << handshake.error;
  EXPECT_EQ(handshake.status, 101u);

  auto ws = server_side();
  const auto& seen = ws->handshake();
  EXPECT_EQ(seen.target, "/api/ws?workspace_id=7");
  // Comparing the whole list also rules out a second Cookie header. Neither the local cookie nor
  // the page's own page=1 may reach the server.
  EXPECT_EQ(seen.headers_named("Cookie"), std::vector<std::string>{"zelto_session=abc"});
  // The origin is that of the configured server, not the gateway address the page connected to.
  EXPECT_EQ(seen.header("Origin"), server_.url());
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_FALSE(seen.has_header("Sec-WebSocket-Protocol"));
  EXPECT_NE(seen.header("User-Agent"), "PageAgent/1");
  // The page offered no protocol, so none may appear in its answer either.
  EXPECT_FALSE(handshake.header("Sec-WebSocket-Protocol"));
}

// With an empty jar the header is left out altogether instead of being sent empty, while Origin is
// still set.
TEST_F(WebSocketBridge, sends_no_cookie_header_when_the_jar_has_none) {
  auto client = page("/api/ws");
  ASSERT_TRUE(client);
  auto ws = server_side();
  EXPECT_FALSE(ws->handshake().has_header("Cookie"));
  EXPECT_TRUE(ws->handshake().has_header("Origin"));
}

TEST_F(WebSocketBridge, two_offered_protocols_reach_the_server_unchanged_and_the_page_gets_the_first) {
  // The server's own choice is not consulted.
  server_.on_websocket("/api/ws", {.choose_protocol = [](const std::vector<std::string>& offered) {
                                     // Picks the last offer on purpose, so that the server's
                                     // choice (v1.zelto) differs from the first offer (v2.zelto)
                                     // and the two ends can be told apart.
                                     return std::optional<std::string>(offered.back());
                                   },
                                   .echo = true});
  WsHandshake handshake;
  auto client = page("/api/ws", {{"Sec-WebSocket-Protocol", "v2.zelto,  v1.zelto"}}, &handshake);
  ASSERT_TRUE(client) << handshake.error;
  EXPECT_EQ(handshake.header("Sec-WebSocket-Protocol"), "v2.zelto");
  auto ws = server_side();
  // The two spaces after the comma must survive: they show that the header is passed on as it was
  // written, not split and joined again.
  EXPECT_EQ(ws->handshake().header("Sec-WebSocket-Protocol"), "v2.zelto,  v1.zelto");
  EXPECT_EQ(ws->protocol(), "v1.zelto");
}

TEST_F(WebSocketBridge, relays_text_and_large_binary_messages_whole_and_in_order_both_ways) {
  auto client = page();
  ASSERT_TRUE(client);
  // 8 MiB and 13 bytes is large enough to need many reads, yet below the size at which the gateway
  // closes with 1009. The 13 keeps the length off a round block size.
  std::string big(8 * 1024 * 1024 + 13, '\0');
  // The bytes run 0, 16, 32, 49 and so on, so a shifted stretch does not compare equal. The
  // pattern repeats after 2048 bytes; if whole repeats were lost, the length would differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  client->send_text("one");
  client->send_binary(big);
  // A short text on each side of the large binary shows that a small message does not overtake a
  // big one and that the kinds are kept.
  client->send_text("three");
  // The server echoes: everything comes back through the bridge, in order.
  ASSERT_TRUE(client->wait_for_received(3, 60s));
  // The indexes below are in range because the wait above has seen three messages.
  auto back = client->received();
  EXPECT_EQ(back[0], WsMessage::text("one"));
  EXPECT_EQ(back[1], WsMessage::binary(big));
  EXPECT_EQ(back[2], WsMessage::text("three"));
  auto ws = server_side();
  auto got = ws->received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], WsMessage::binary(big));
}

TEST_F(WebSocketBridge, a_ping_from_the_server_reaches_the_page_and_its_pong_goes_back) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  ws->send_ping("tick");
  EXPECT_TRUE(client->wait_for_message(WsMessage::ping("tick")));
  // The test sends no pong itself; it counts on the ping being answered with the same payload.
  EXPECT_TRUE(ws->wait_for_message({WsMessage::Kind::pong, "tick"}));
  client->send_ping("tock");
  // The other direction: the page's ping must arrive at the server as a ping, so it is not enough
  // for the gateway to answer it.
  EXPECT_TRUE(ws->wait_for_message(WsMessage::ping("tock")));
}

TEST_F(WebSocketBridge, ping_and_pong_payloads_are_relayed_byte_for_byte) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  // Control payloads are bytes, not text: a NUL must not cut them short.
  const std::string from_server("\0\x01tick\xff", 7);
  // The length has to be given: built from the bare literal, the string would stop at the NUL and
  // hold "to" instead of five bytes.
  const std::string from_page("to\0ck", 5);
  ws->send_ping(from_server);
  EXPECT_TRUE(client->wait_for_message(WsMessage::ping(from_server)));
  EXPECT_TRUE(ws->wait_for_message({WsMessage::Kind::pong, from_server}));
  client->send_ping(from_page);
  EXPECT_TRUE(ws->wait_for_message(WsMessage::ping(from_page)));
  EXPECT_TRUE(client->wait_for_message({WsMessage::Kind::pong, from_page}));
}

TEST_F(WebSocketBridge, a_close_from_the_server_closes_the_page_without_code_and_ends_the_relay) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  ws->close(1000, "bye");
  // The server's code 1000 and its reason "bye" are dropped on the way; the page gets a close with
  // code 0, meaning none, and an empty reason.
  EXPECT_TRUE(client->wait_for_message({WsMessage::Kind::close, "", 0}));
  EXPECT_TRUE(client->wait_for_end());
  // Sent after the page's side has ended, so it must have no effect on the server.
  client->send_text("too late");
  EXPECT_TRUE(ws->wait_for_end());
  EXPECT_TRUE(server_.wait_for_connections_open(0));
  // Read after the server's connections are down to none, when nothing more can arrive and the
  // absence of the message is final.
  for (const auto& m : ws->received()) EXPECT_NE(m, WsMessage::text("too late"));
}

TEST_F(WebSocketBridge, a_page_that_vanishes_ends_the_server_connection) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  // Uses drop() where a page that leaves politely would use close(); the server's side must end
  // all the same, or its connection would stay open for good.
  client->drop();
  EXPECT_TRUE(ws->wait_for_end());
  EXPECT_TRUE(server_.wait_for_connections_open(0));
}

// Keeps the lines that start with the bridge's warning prefix, so other log output does not
// disturb the counts. rfind with position 0 tests for a prefix without searching the rest of the
// line.
std::vector<std::string> websocket_warnings(const LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines())
    if (line.rfind("WARN zelto::proxy: websocket ", 0) == 0) found.push_back(line);
  return found;
}

TEST_F(WebSocketBridge, a_refused_handshake_answers_502_and_logs_the_path) {
  // Registers the path again, so that it refuses the upgrade where SetUp() had made it echo.
  server_.on_websocket("/api/ws", {.refuse_status = 401});
  // Must exist before the page connects, as the warning is written during the handshake.
  LogCapture log;
  WsHandshake handshake;
  EXPECT_FALSE(page("/api/ws?workspace_id=7", {}, &handshake));
  EXPECT_EQ(handshake.status, 502u);
  // The whole list is compared: exactly one warning, with the server's 401 in it although the page
  // sees 502, and with the path but not its query.
  EXPECT_EQ(websocket_warnings(log),
            std::vector<std::string>{"WARN zelto::proxy: websocket /api/ws: handshake refused with status 401"});
}

TEST_F(WebSocketBridge, a_dead_server_costs_one_warning_and_a_502) {
  // Stopped after the gateway was given the address, so the gateway tries a port where the server
  // no longer answers.
  server_.stop();
  LogCapture log;
  WsHandshake handshake;
  EXPECT_FALSE(page("/api/ws", {}, &handshake));
  EXPECT_EQ(handshake.status, 502u);
  auto lines = websocket_warnings(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN zelto::proxy: websocket /api/ws: ", 0), 0u) << lines[0];
  // The reason after the prefix comes from the failed connection and can vary, so the test just
  // demands that there is one.
  EXPECT_GT(lines[0].size(), std::string("WARN zelto::proxy: websocket /api/ws: ").size());
}

TEST_F(WebSocketBridge, an_invalid_upgrade_gets_the_frameworks_rejection_and_no_server_contact) {
  // No key and no version.
  auto answer = window("GET", "/api/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  // Any 4xx will do, because the status is the framework's choice. What matters is that the
  // request is turned away before the server hears of it.
  EXPECT_GE(answer.status, 400u);
  EXPECT_LT(answer.status, 500u);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebSocketBridge, the_page_needs_the_local_cookie_before_anything_is_bridged) {
  WsHandshake handshake;
  // Connects without page(), which would add the local cookie.
  auto client = WsTestClient::connect("ws://" + host() + "/api/ws", {}, &handshake);
  EXPECT_FALSE(client);
  EXPECT_EQ(handshake.status, 403u);
  EXPECT_EQ(server_.request_count(), 0u);
}

struct SecureCase {
  std::string name;
  std::string host;  // in the configured address
};
void PrintTo(const SecureCase& c, std::ostream* os) { *os << c.name; }

class SecureWebSocketBridge : public WebSocketBridge,
                              public ::testing::WithParamInterface<SecureCase> {
 protected:
  // The base class builds the server, so TLS has to be passed up to it here.
  SecureWebSocketBridge() : WebSocketBridge(true) {}
  void SetUp() override {
    server_.on_websocket("/api/ws", {.echo = true});
    // Writes the address itself instead of taking server_.url(), so that the same server can be
    // reached by either host. The port is needed because the fake server does not listen on 443.
    start("https://" + GetParam().host + ":" + std::to_string(server_.port()));
  }
};

// The server's certificate is checked against the built-in roots (the test build's include
// the test authority) and the host: by name or by address.
TEST_P(SecureWebSocketBridge, an_https_server_is_reached_with_wss_on_its_explicit_port) {
  WsHandshake handshake;
  auto client = page("/api/ws?workspace_id=7", {}, &handshake);
  ASSERT_TRUE(client) << handshake.error;
  auto ws = server_side();
  EXPECT_TRUE(ws->handshake().tls);
  EXPECT_EQ(ws->handshake().target, "/api/ws?workspace_id=7");
  auto origin = "https://" + GetParam().host + ":" + std::to_string(server_.port());
  // Origin and Host keep the host as configured, name or address, together with the port that is
  // not the default for https.
  EXPECT_EQ(ws->handshake().header("Origin"), origin);
  EXPECT_EQ(ws->handshake().header("Host"), GetParam().host + ":" + std::to_string(server_.port()));
  client->send_text("over tls");
  EXPECT_TRUE(client->wait_for_message(WsMessage::text("over tls")));
}

INSTANTIATE_TEST_SUITE_P(Hosts, SecureWebSocketBridge,
                         ::testing::Values(SecureCase{"by_address", "127.0.0.1"},
                                           SecureCase{"by_name", "localhost"}),
                         [](const auto& info) { return info.param.name; });

// `port` is where the fake server must listen, 80 or 443; the address given to the gateway leaves
// it out.
struct DefaultPortCase {
  std::string name;
  bool tls;
  std::string host;
  std::uint16_t port;
};
void PrintTo(const DefaultPortCase& c, std::ostream* os) { *os << c.name; }

// Builds on BridgeFixture instead of WebSocketBridge, because the server needs a fixed port that
// may be taken or forbidden, and then the test is skipped.
class DefaultPort : public BridgeFixture, public ::testing::WithParamInterface<DefaultPortCase> {};

// Without a port in the server's address the default one is used and none is written.
TEST_P(DefaultPort, an_address_without_a_port_reaches_the_default_port) {
  const auto& c = GetParam();
  // The optional lets the constructor throw inside the try block while the server lives on until
  // the end of the test.
  std::optional<FakeServer> server;
  try {
    server.emplace(FakeServerOptions{.tls = c.tls, .port = c.port});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port " << c.port << " not available: " << e.what();
  }
  server->on_websocket("/api/ws", {.echo = true});
  start((c.tls ? "https://" : "http://") + c.host);
  WsHandshake handshake;
  auto client = page("/api/ws?workspace_id=7", {}, &handshake);
  ASSERT_TRUE(client) << handshake.error;
  std::shared_ptr<FakeWebSocket> ws;
  ASSERT_TRUE(server->wait_for_websocket(&ws));
  EXPECT_EQ(ws->handshake().tls, c.tls);
  EXPECT_EQ(ws->handshake().header("Host"), c.host);
  EXPECT_EQ(ws->handshake().header("Origin"), (c.tls ? "https://" : "http://") + c.host);
  EXPECT_EQ(ws->handshake().target, "/api/ws?workspace_id=7");
  client->send_text("default");
  EXPECT_TRUE(client->wait_for_message(WsMessage::text("default")));
  // Ends the bridge while the server still exists: it is a local of this test and goes away before
  // the fixture's gateway does.
  client->close();
  EXPECT_TRUE(client->wait_for_end());
}

INSTANTIATE_TEST_SUITE_P(Schemes, DefaultPort,
                         ::testing::Values(DefaultPortCase{"ws", false, "127.0.0.1", 80},
                                           DefaultPortCase{"wss", true, "localhost", 443}),
                         [](const auto& info) { return info.param.name; });

// Counts the descriptors of the whole process, so those of the gateway, the fake server and the
// test client are included. The listing holds one open itself, but that one is in every count and
// cancels out when two are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits until the count is back at `count` at most (the gateway closes its sockets as the
// relays end; a descriptor another part opened before may close meanwhile, which is no leak).
std::size_t descriptors_settled_at(std::size_t count) {
  // After 30 s the wait gives up and returns the count as it is, still too high, so the caller's
  // comparison fails with the real number.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (open_descriptors() > count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  return open_descriptors();
}

// A masked binary frame header that declares 2^36 bytes of payload.
const std::string kHugeFrame("\x82\xff\x00\x00\x00\x10\x00\x00\x00\x00\x01\x02\x03\x04", 14);
// A close frame from the gateway with the code 1009 ("message too big").
const std::string kCloseTooBig("\x88\x02\x03\xf1", 4);
// The same close as a WsMessage: the last two bytes of the frame above, 0x03 and 0xf1, are 3 * 256
// + 241 = 1009.
const WsMessage kClosedTooBig{WsMessage::Kind::close, "", 1009};

TEST_F(WebSocketBridge, a_frame_over_the_limit_closes_both_sides_with_1009_and_frees_their_sockets) {
  auto before = descriptors_settled_at(open_descriptors());
  {
    unsigned status = 0;
    auto connection = raw_page(&status);
    ASSERT_EQ(status, 101u);
    auto ws = server_side();
    // Sends the 14 header bytes and no payload, so the gateway has to refuse on the declared
    // length alone, without waiting for the data.
    ASSERT_TRUE(connection->send(kHugeFrame));
    // Returns once the gateway has closed the connection. Just the first four bytes are compared;
    // they must be the close frame, with nothing relayed before it.
    EXPECT_EQ(connection->read_to_end().substr(0, 4), kCloseTooBig);
    connection.reset();  // as a browser does once the gateway has closed its side
    EXPECT_TRUE(ws->wait_for_message(kClosedTooBig));
    EXPECT_TRUE(ws->wait_for_end());
  }
  // The inner block has released the test's own ends by now. Waiting for the server's connections
  // as well keeps sockets that are still closing from being counted as leaks.
  ASSERT_TRUE(server_.wait_for_connections_open(0));
  EXPECT_LE(descriptors_settled_at(before), before);
  // The gateway bridges the next one as usual.
  auto client = page();
  ASSERT_TRUE(client);
  client->send_text("after");
  EXPECT_TRUE(client->wait_for_message(WsMessage::text("after")));
}

TEST_F(WebSocketBridge, a_message_over_the_limit_from_either_side_closes_both_with_1009) {
  // One byte more than 16 MiB, that is 16777217 bytes. Here the message is really sent, unlike the
  // bare frame header in the test before.
  const std::string too_big(16 * 1024 * 1024 + 1, 'z');
  {
    auto client = page();
    ASSERT_TRUE(client);
    auto ws = server_side(0);
    client->send_binary(too_big);
    EXPECT_TRUE(client->wait_for_message(kClosedTooBig, 60s));
    EXPECT_TRUE(ws->wait_for_message(kClosedTooBig, 60s));
    // The server may see the close but no part of the message as a binary message of its own.
    for (const auto& m : ws->received()) EXPECT_NE(m.kind, WsMessage::Kind::binary);
  }
  {
    auto client = page();
    ASSERT_TRUE(client);
    // Index 1, because the first page of this test has already used WebSocket 0.
    auto ws = server_side(1);
    ws->send_binary(too_big);
    EXPECT_TRUE(ws->wait_for_message(kClosedTooBig, 60s));
    EXPECT_TRUE(client->wait_for_message(kClosedTooBig, 60s));
    for (const auto& m : client->received()) EXPECT_NE(m.kind, WsMessage::Kind::binary);
  }
  ASSERT_TRUE(server_.wait_for_connections_open(0, 30s));
}

TEST_F(WebSocketBridge, three_hundred_bridges_however_they_end_leave_no_descriptor_behind) {
  {
    // Warm up once so lazily opened descriptors (resolver, logging) are counted before.
    auto client = page();
    ASSERT_TRUE(client);
    client->close();
    ASSERT_TRUE(client->wait_for_end());
  }
  ASSERT_TRUE(server_.wait_for_connections_open(0));
  // The baseline is taken after the warm-up bridge has gone, or its sockets would raise the count
  // and could hide a leak.
  auto before = descriptors_settled_at(open_descriptors());
  for (int i = 0; i < 300; ++i) {
    // The remainder picks the ending: 0 drops the connection, 1 closes it properly, 2 sends the
    // oversized frame. With 300 rounds each ending happens 100 times.
    if (i % 3 == 2) {
      unsigned status = 0;
      auto connection = raw_page(&status);
      ASSERT_EQ(status, 101u) << i;
      connection->send(kHugeFrame);
      ASSERT_EQ(connection->read_to_end().substr(0, 4), kCloseTooBig) << i;
      continue;
    }
    auto client = page();
    ASSERT_TRUE(client) << i;
    client->send_text("x");
    // The echo proves that both halves of the bridge are up before it is torn down.
    ASSERT_TRUE(client->wait_for_message(WsMessage::text("x")));
    if (i % 3 == 1) {
      client->close();
      ASSERT_TRUE(client->wait_for_end());
    } else {
      client->drop();
    }
  }
  ASSERT_TRUE(server_.wait_for_connections_open(0, 30s));
  // A single descriptor lost per bridge would leave 300 too many, and one lost in just one of the
  // endings still 100, far more than chance variation.
  EXPECT_LE(descriptors_settled_at(before), before);
}

}  // namespace
}  // namespace zelto
