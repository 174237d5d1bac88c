// The WebSocket bridge between a real WebSocket client (the page) and the fake Zelto server,
// with a small stand-in for the gateway's server layer that hands upgrades to the bridge.

#include "proxy/websocket_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/cookie_jar.hpp"
#include "platform/files.hpp"
#include "proxy/proxy.hpp"
#include "support/fake_server.hpp"
#include "support/curl_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/ws_test_client.hpp"

namespace zelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace testing;
using namespace std::chrono_literals;

// Accepts page connections and hands each upgrade to the bridge, as the gateway does.
class GatewayStandIn {
 public:
  GatewayStandIn(std::shared_ptr<Proxy> proxy, Url server)
      : proxy_(std::move(proxy)), server_(std::move(server)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~GatewayStandIn() {
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string ws_url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int open() const { return open_; }
  bool wait_for_idle(std::chrono::milliseconds timeout = 10s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (open_ != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    return open_ == 0;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++open_;
      asio::co_spawn(io_, connection(std::move(socket)), [this](std::exception_ptr) { --open_; });
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto& request = parser.get();
    auto upgrade = request.find(bhttp::field::upgrade);
    if (!is_websocket_upgrade(upgrade == request.end()
                                  ? std::nullopt
                                  : std::optional<std::string_view>(upgrade->value()))) {
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.body() = "not bridged";
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await bridge_websocket(*proxy_, server_, request, stream);
  }

  std::shared_ptr<Proxy> proxy_;
  Url server_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  std::atomic<int> open_{0};
  std::thread thread_;
};

class WebSocketBridge : public ::testing::Test {
 protected:
  explicit WebSocketBridge(bool tls = false) : server_(FakeServerOptions{.tls = tls}) {
    proxy_->jar = std::make_shared<CookieJar>();
    server_.on_websocket("/api/ws", {.echo = true});
    gateway_.emplace(proxy_, *Url::parse(server_.url()));
  }

  std::unique_ptr<WsTestClient> page(const std::string& path = "/api/ws",
                                     std::vector<HeaderField> headers = {},
                                     WsHandshake* handshake = nullptr) {
    return WsTestClient::connect(gateway_->ws_url(path), std::move(headers), handshake);
  }
  std::shared_ptr<FakeWebSocket> server_side(std::size_t index = 0) {
    std::shared_ptr<FakeWebSocket> ws;
    EXPECT_TRUE(server_.wait_for_websocket(&ws, 10s, index));
    return ws;
  }

  TempHome home_;
  FakeServer server_;
  std::shared_ptr<Proxy> proxy_ = std::make_shared<Proxy>();
  std::optional<GatewayStandIn> gateway_;
};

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
  if (c.header) header = *c.header;
  EXPECT_EQ(is_websocket_upgrade(header), c.bridged);
}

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

TEST_F(WebSocketBridge, reaches_the_same_path_and_query_with_the_jars_cookies_and_origin) {
  proxy_->jar->store(server_.url("/"), {"zelto_session=abc; Path=/; HttpOnly"});
  WsHandshake handshake;
  auto client = page("/api/ws?workspace_id=7",
                     {{"Cookie", "zelto_local=page-secret"},
                      {"User-Agent", "PageAgent/1"},
                      {"Sec-WebSocket-Protocol", "v2.zelto, v1.zelto"}},
                     &handshake);
  ASSERT_TRUE(client) << handshake.error;
  EXPECT_EQ(handshake.status, 101u);
  EXPECT_EQ(handshake.header("Sec-WebSocket-Protocol"), "v2.zelto");

  auto ws = server_side();
  const auto& seen = ws->handshake();
  EXPECT_EQ(seen.target, "/api/ws?workspace_id=7");
  EXPECT_EQ(seen.headers_named("Cookie"), std::vector<std::string>{"zelto_session=abc"});
  EXPECT_EQ(seen.header("Origin"), server_.url());
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(seen.header("Sec-WebSocket-Protocol"), "v2.zelto, v1.zelto");
  EXPECT_NE(seen.header("User-Agent"), "PageAgent/1");
}

TEST_F(WebSocketBridge, sends_no_cookie_header_when_the_jar_has_none) {
  auto client = page("/api/ws", {{"Cookie", "zelto_local=page-secret"}});
  ASSERT_TRUE(client);
  EXPECT_FALSE(server_side()->handshake().has_header("Cookie"));
  EXPECT_FALSE(server_side()->handshake().has_header("Sec-WebSocket-Protocol"));
}

TEST_F(WebSocketBridge, relays_text_and_large_binary_messages_whole_and_in_order_both_ways) {
  auto client = page();
  ASSERT_TRUE(client);
  std::string big(8 * 1024 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  client->send_text("one");
  client->send_binary(big);
  client->send_text("three");
  // The server echoes: everything comes back through the bridge, in order.
  ASSERT_TRUE(client->wait_for_received(3, 30s));
  auto back = client->received();
  EXPECT_EQ(back[0], WsMessage::text("one"));
  EXPECT_EQ(back[1], WsMessage::binary(big));
  EXPECT_EQ(back[2], WsMessage::text("three"));
  auto ws = server_side();
  auto got = ws->received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].kind, WsMessage::Kind::binary);
  EXPECT_EQ(got[1].payload.size(), big.size());
}

TEST_F(WebSocketBridge, a_ping_from_the_server_reaches_the_page_and_its_pong_goes_back) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  ws->send_ping("tick");
  EXPECT_TRUE(client->wait_for_message(WsMessage::ping("tick")));
  EXPECT_TRUE(ws->wait_for_message({WsMessage::Kind::pong, "tick"}));
  client->send_ping("tock");
  EXPECT_TRUE(ws->wait_for_message(WsMessage::ping("tock")));
}

TEST_F(WebSocketBridge, a_close_from_the_server_closes_the_page_without_code_and_ends_the_relay) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  ws->close(1000, "bye");
  EXPECT_TRUE(client->wait_for_message({WsMessage::Kind::close, "", 0}));
  EXPECT_TRUE(client->wait_for_end());
  client->send_text("too late");
  EXPECT_TRUE(ws->wait_for_end());
  EXPECT_TRUE(gateway_->wait_for_idle());
  for (const auto& m : ws->received()) EXPECT_NE(m, WsMessage::text("too late"));
}

TEST_F(WebSocketBridge, a_page_that_vanishes_ends_the_server_connection) {
  auto client = page();
  ASSERT_TRUE(client);
  auto ws = server_side();
  client->drop();
  EXPECT_TRUE(ws->wait_for_end());
  EXPECT_TRUE(gateway_->wait_for_idle());
  EXPECT_TRUE(server_.wait_for_connections_open(0));
}

TEST_F(WebSocketBridge, a_refused_handshake_answers_502_and_logs_the_path) {
  server_.on_websocket("/api/ws", {.refuse_status = 401});
  LogCapture log;
  WsHandshake handshake;
  EXPECT_FALSE(page("/api/ws?workspace_id=7", {}, &handshake));
  EXPECT_EQ(handshake.status, 502u);
  EXPECT_EQ(log.count("WARN zelto::proxy: websocket /api/ws: handshake refused with status 401"), 1u);
}

TEST_F(WebSocketBridge, a_dead_server_costs_one_warning_and_a_502) {
  server_.stop();
  LogCapture log;
  WsHandshake handshake;
  EXPECT_FALSE(page("/api/ws", {}, &handshake));
  EXPECT_EQ(handshake.status, 502u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN zelto::proxy: websocket /api/ws: ", 0), 0u) << lines[0];
  EXPECT_TRUE(gateway_->wait_for_idle());
}

TEST_F(WebSocketBridge, an_invalid_upgrade_gets_the_frameworks_rejection_and_no_server_contact) {
  CurlRequest request;
  request.url = "http" + gateway_->ws_url("/api/ws").substr(2);
  request.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};  // no key, no version
  auto answer = curl_request(request);
  EXPECT_GE(answer.status, 400);
  EXPECT_LT(answer.status, 500);
  EXPECT_EQ(server_.request_count(), 0u);
}

class SecureWebSocketBridge : public WebSocketBridge {
 protected:
  SecureWebSocketBridge() : WebSocketBridge(true) {}
  static void SetUpTestSuite() {
    add_websocket_roots(*files::read_file(test_ca_path()));
  }
};

TEST_F(SecureWebSocketBridge, an_https_server_is_reached_with_wss_on_its_explicit_port) {
  WsHandshake handshake;
  auto client = page("/api/ws?workspace_id=7", {}, &handshake);
  ASSERT_TRUE(client) << handshake.error;
  auto ws = server_side();
  EXPECT_TRUE(ws->handshake().tls);
  EXPECT_EQ(ws->handshake().target, "/api/ws?workspace_id=7");
  EXPECT_EQ(ws->handshake().header("Origin"), server_.url());
  client->send_text("over tls");
  EXPECT_TRUE(client->wait_for_message(WsMessage::text("over tls")));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(WebSocketBridge, two_hundred_bridges_opened_and_closed_leave_no_descriptor_behind) {
  {
    // Warm up once so lazily opened descriptors (resolver, TLS, logging) are counted before.
    auto client = page();
    ASSERT_TRUE(client);
    client->close();
    ASSERT_TRUE(client->wait_for_end());
  }
  ASSERT_TRUE(gateway_->wait_for_idle());
  ASSERT_TRUE(server_.wait_for_connections_open(0));
  auto before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    auto client = page();
    ASSERT_TRUE(client) << i;
    client->send_text("x");
    ASSERT_TRUE(client->wait_for_message(WsMessage::text("x")));
    if (i % 2) {
      client->close();
      ASSERT_TRUE(client->wait_for_end());
    } else {
      client->drop();
    }
  }
  ASSERT_TRUE(gateway_->wait_for_idle(30s));
  ASSERT_TRUE(server_.wait_for_connections_open(0, 30s));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace zelto
