// The fake Zelto server itself, checked with libcurl as an independent client: the
// other tests can only be as right as the server they talk to.

#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include "support/compression.hpp"
#include "support/curl_client.hpp"
#include "support/ws_test_client.hpp"

namespace zelto::testing {
namespace {

TEST(FakeServer, scripted_replies_are_sent_and_requests_logged_in_order) {
  FakeServer server;
  server.on("GET", "/api/boards/1", Reply::json(R"({"board":{"id":1}})"));
  // The request body is pasted into the reply as raw JSON, so the reply is valid only if the
  // request carried valid JSON.
  server.on("POST", "/api/boards/tasks", [](const RecordedRequest& r) {
    return Reply::json(R"({"echo":)" + r.body + "}", 201);
  });

  auto get = curl_get(server.url("/api/boards/1?view=list"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"board":{"id":1}})");
  EXPECT_EQ(get.header("Content-Type"), "application/json");

  CurlRequest post;
  post.method = "POST";
  post.url = server.url("/api/boards/tasks");
  post.headers = {{"Content-Type", "application/json"}, {"X-First", "1"}, {"X-Second", "2"}};
  post.body = R"({"title":"x"})";
  auto posted = curl_request(post);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, R"({"echo":{"title":"x"}})");

  EXPECT_EQ(curl_get(server.url("/nowhere")).status, 404);

  // The request for /nowhere is the third: one that no route matches is logged all the same.
  ASSERT_TRUE(server.wait_for_requests(3));
  auto log = server.requests();
  EXPECT_EQ(log[0].method, "GET");
  // The target is what the client sent. Path and query are its two parts around the question mark,
  // and the route above matched on the path only.
  EXPECT_EQ(log[0].target, "/api/boards/1?view=list");
  EXPECT_EQ(log[0].path, "/api/boards/1");
  EXPECT_EQ(log[0].query, "view=list");
  EXPECT_EQ(log[1].body, R"({"title":"x"})");
  std::vector<std::string> names;
  for (const auto& h : log[1].headers) names.push_back(h.name);
  auto first = std::find(names.begin(), names.end(), "X-First");
  // Stops the test before the lines below would read past the end of the list. X-Second right
  // after X-First shows that the log keeps the order of the headers.
  ASSERT_NE(first, names.end());
  EXPECT_EQ(*(first + 1), "X-Second");
}

TEST(FakeServer, later_routes_win_and_once_routes_answer_one_request) {
  FakeServer server;
  // The routes go from general to specific because the newest match answers. The health address
  // first gets the single 503, then the health route, and the wildcard is left with the rest.
  server.on("*", "/api/*", Reply::text("any api"));
  server.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
  server.once("GET", "/api/health", Reply::status_only(503));

  EXPECT_EQ(curl_get(server.url("/api/health")).status, 503);
  EXPECT_EQ(curl_get(server.url("/api/health")).body, R"({"status":"ok"})");
  EXPECT_EQ(curl_get(server.url("/api/other")).body, "any api");
}

TEST(FakeServer, keep_alive_connections_are_reused_then_dropped_when_idle) {
  FakeServerOptions options;
  // Has to outlast the gap between the first two requests, or the second would need a new
  // connection, and still be short enough to wait for.
  options.idle_timeout = 200ms;
  FakeServer server(options);
  server.on("GET", "/a", Reply::text("a"));
  CurlSession browser;
  CurlRequest request;
  request.url = server.url("/a");
  ASSERT_EQ(browser.perform(request).status, 200);
  ASSERT_EQ(browser.perform(request).status, 200);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection_id, log[1].connection_id);

  // The third request must not go out before the idle connection is gone, or it could still travel
  // on it.
  EXPECT_TRUE(server.wait_for_connections_open(0));
  ASSERT_EQ(browser.perform(request).status, 200);
  EXPECT_NE(server.requests()[2].connection_id, log[0].connection_id);
  // One connection served the first two requests and another the third.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

struct EncodingCase {
  std::string name;
  std::string accept_encoding;  // what the client offers
  std::vector<std::string> server_prefers;
  std::string expected;  // Content-Encoding, "" for none
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class FakeServerEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(FakeServerEncoding, compresses_only_as_the_request_allows) {
  const auto& c = GetParam();
  FakeServer server;
  std::string page = "<html><head></head><body>" + std::string(5000, 'z') + "</body></html>";
  auto reply = Reply::html(page);
  reply.encodings = c.server_prefers;
  server.on("GET", "/", reply);
  CurlRequest request;
  request.url = server.url("/");
  request.headers = {{"Accept-Encoding", c.accept_encoding}};
  request.accept_encoding = "";  // let curl decode whatever came
  // With nothing to offer, both the header and curl's own setting have to go; an empty setting
  // would make curl offer every encoding it knows.
  if (c.accept_encoding.empty()) request.headers.clear(), request.accept_encoding.reset();
  auto answer = curl_request(request);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.header("Content-Encoding").value_or(""), c.expected);
  // The page comes back the same whether or not it was compressed on the way.
  EXPECT_EQ(answer.body, page);
}

// Among the encodings the client accepts, the server's preference decides: zstd wins although the
// client names gzip first. A q value of 0 rules an encoding out, so gzip;q=0 gives a plain body
// even though the server would like gzip.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeServerEncoding,
    ::testing::Values(EncodingCase{"none_asked", "", {"gzip", "br", "zstd"}, ""},
                      EncodingCase{"gzip", "gzip, deflate", {"gzip", "br", "zstd"}, "gzip"},
                      EncodingCase{"br_only", "br", {"gzip", "br", "zstd"}, "br"},
                      EncodingCase{"zstd_preferred", "gzip, br, zstd", {"zstd", "gzip"}, "zstd"},
                      EncodingCase{"q_zero_refuses", "gzip;q=0, identity", {"gzip"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(FakeServer, generated_body_streams_chunked_and_compressed_without_holding_it) {
  FakeServer server;
  const std::uint64_t size = 40'000'000;
  auto reply = Reply::generated(size);
  reply.chunked = true;
  server.on("GET", "/big", reply);
  CurlRequest request;
  request.url = server.url("/big");
  request.accept_encoding = "gzip";
  auto answer = curl_request(request);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
  // The sampling below indexes into the body, so a short one has to stop the test here.
  ASSERT_EQ(answer.body.size(), size);
  // Compares 41 bytes spread over the whole body instead of all 40 million. The step is not a
  // round number, so the samples shift against blocks of a round size.
  for (std::uint64_t i = 0; i < size; i += 999'983) ASSERT_EQ(answer.body[i], generated_byte(i));
}

TEST(FakeServer, head_gets_the_length_and_no_body) {
  FakeServer server;
  // The * stands for any method, so HEAD and the later GET share one reply.
  server.on("*", "/file", Reply::generated(12345));
  CurlRequest request;
  request.method = "HEAD";
  request.url = server.url("/file");
  auto answer = curl_request(request);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.header("Content-Length"), "12345");
  EXPECT_TRUE(answer.body.empty());
  // The connection is still usable afterwards.
  EXPECT_EQ(curl_get(server.url("/file")).body.size(), 12345u);
}

TEST(FakeServer, a_body_cut_short_fails_on_the_client) {
  FakeServer server;
  auto reply = Reply::generated(100000);
  // The reply is 100000 bytes long, but the connection ends after 1000. The missing rest is what
  // tells the client that the transfer failed.
  reply.close_after_body_bytes = 1000;
  server.on("GET", "/cut", reply);
  server.on("GET", "/drop", Reply::dropped());
  auto cut = curl_get(server.url("/cut"));
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(cut.body.size(), 1000u);
  auto dropped = curl_get(server.url("/drop"));
  EXPECT_FALSE(dropped.ok());
  // Status 0 means that not even a status line came, unlike the cut answer, whose first 1000 bytes
  // did arrive.
  EXPECT_EQ(dropped.status, 0);
}

TEST(FakeServer, a_stopped_server_refuses_connections_until_restarted) {
  FakeServer server;
  server.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
  // Remembered to show that a restart takes the same port again, so addresses handed out earlier
  // keep working. The routes survive the restart as well.
  auto port = server.port();
  server.stop();
  auto refused = curl_get(server.url("/api/health"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, 0);
  server.restart();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(curl_get(server.url("/api/health")).status, 200);
}

TEST(FakeServer, stop_cuts_a_slow_answer_short) {
  FakeServer server;
  // An hour is far longer than the test may take, so the client can only get its result because
  // stop() breaks into the delay.
  server.on("GET", "/slow", Reply::text("late").delay(std::chrono::hours(1)));
  std::thread client([&] { EXPECT_FALSE(curl_get(server.url("/slow")).ok()); });
  // Stopping before the request is in would merely refuse the connection and leave the delay
  // untested.
  ASSERT_TRUE(server.wait_for_request("GET", "/slow"));
  server.stop();
  client.join();
  EXPECT_TRUE(server.wait_for_connections_open(0));
}

TEST(FakeServer, cookies_carry_every_attribute) {
  SetCookie cookie{"zelto_session", "abc", "Wed, 21 Oct 2037 07:28:00 GMT", 3600,
                   "127.0.0.1",     "/",   true, true, "Lax"};
  EXPECT_EQ(cookie.str(),
            "zelto_session=abc; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=3600; "
            "Domain=127.0.0.1; Path=/; Secure; HttpOnly; SameSite=Lax");
  FakeServer server;
  server.on("GET", "/login", Reply::text("ok").cookie(cookie).cookie({"b", "2"}));
  auto answer = curl_get(server.url("/login"));
  std::vector<std::string> set_cookies;
  for (const auto& h : answer.headers)
    if (h.name == "Set-Cookie") set_cookies.push_back(h.value);
  // Two cookies make two separate headers, in the order they were added. A cookie with just a name
  // and a value gets no attributes.
  EXPECT_EQ(set_cookies, (std::vector<std::string>{cookie.str(), "b=2"}));
}

TEST(FakeServer, autonomous_headers_choose_the_answer) {
  // No route is registered here: the x-fake- headers of the request alone choose the answer.
  FakeServer server;
  CurlRequest request;
  request.url = server.url("/anything");
  request.headers = {{"x-fake-status", "503"}, {"x-fake-body-size", "777"}};
  auto answer = curl_request(request);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body.size(), 777u);

  request.method = "PUT";
  request.body = "payload";
  // Assigning a new list drops the earlier headers, so the 503 and the size of 777 no longer
  // apply.
  request.headers = {{"x-fake-echo", "1"}, {"x-fake-chunked", "1"}};
  answer = curl_request(request);
  EXPECT_EQ(answer.body, "payload");
  EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
}

TEST(FakeServer, tls_answers_are_verified_against_the_test_ca) {
  FakeServerOptions options;
  options.tls = true;
  FakeServer server(options);
  server.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
  EXPECT_EQ(server.url().substr(0, 8), "https://");
  auto answer = curl_get(server.url("/api/health"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.body, R"({"status":"ok"})");
  EXPECT_TRUE(server.requests().at(0).tls);

  CurlRequest untrusted;
  untrusted.url = server.url("/api/health");
  // The same address must fail once the test CA is not trusted. That shows the success above rests
  // on a real check of the certificate, since a client that skipped it would pass both times.
  untrusted.trust_test_ca = false;
  EXPECT_FALSE(curl_request(untrusted).ok());
}

TEST(FakeServer, large_uploads_with_expect_continue_arrive_whole) {
  FakeServer server;
  server.on("POST", "/upload", Reply::status_only(204));
  CurlRequest request;
  request.method = "POST";
  request.url = server.url("/upload");
  request.body = std::string(3'000'000, 'u');
  // With this header a client may hold the body back until the server agrees with an interim 100
  // answer, so the upload also covers that exchange.
  request.headers = {{"Expect", "100-continue"}};
  auto answer = curl_request(request);
  EXPECT_EQ(answer.status, 204);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].body.size(), 3'000'000u);
}

TEST(Compression, every_encoder_round_trips_through_curl_decoding) {
  // Streamed pieces must concatenate into one valid stream.
  for (std::string encoding : {"gzip", "br", "zstd"}) {
    auto c = Compressor::create(encoding);
    std::string out = c->feed("hello ", false);
    out += c->feed("world", false);
    // This call adds no input but is needed: it writes the end of the stream, and without it the
    // pieces would not form a complete one.
    out += c->feed({}, true);
    FakeServer server;
    // The body is compressed already, so the header is set by hand.
    server.on("GET", "/", Reply::text(out).header("Content-Encoding", encoding));
    CurlRequest request;
    request.url = server.url("/");
    request.accept_encoding = "";
    EXPECT_EQ(curl_request(request).body, "hello world") << encoding;
  }
}


TEST(FakeServerWebSocket, records_the_handshake_and_names_the_first_offered_protocol) {
  FakeServer server;
  server.on_websocket("/api/ws", {.on_open = {WsMessage::text(R"({"type":"HELLO"})")}});
  WsHandshake handshake;
  auto client = WsTestClient::connect(server.ws_url("/api/ws?workspace_id=7"),
                                      {{"Cookie", "zelto_session=abc"},
                                       {"Origin", server.url()},
                                       {"Sec-WebSocket-Protocol", "v2.zelto, v1.zelto"}},
                                      &handshake);
  ASSERT_TRUE(client) << handshake.error;
  EXPECT_EQ(handshake.status, 101);
  EXPECT_EQ(handshake.header("Sec-WebSocket-Protocol"), "v2.zelto");
  EXPECT_TRUE(client->wait_for_message(WsMessage::text(R"({"type":"HELLO"})")));

  std::shared_ptr<FakeWebSocket> ws;
  // Fills ws, so a failure has to end the test before the pointer is used.
  ASSERT_TRUE(server.wait_for_websocket(&ws));
  EXPECT_EQ(ws->handshake().target, "/api/ws?workspace_id=7");
  EXPECT_EQ(ws->handshake().header("Cookie"), "zelto_session=abc");
  // The logged handshake keeps the client's full offer, while protocol() gives the one the server
  // chose from it.
  EXPECT_EQ(ws->handshake().header("Sec-WebSocket-Protocol"), "v2.zelto, v1.zelto");
  EXPECT_EQ(ws->protocol(), "v2.zelto");
}

TEST(FakeServerWebSocket, echoes_records_pings_and_pongs_and_closes_with_a_code) {
  FakeServer server;
  server.on_websocket("/echo", {.echo = true});
  auto client = WsTestClient::connect(server.ws_url("/echo"));
  ASSERT_TRUE(client);
  std::string big(3 * 1024 * 1024, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values. That includes sequences that are not
  // valid UTF-8, which only a binary message may carry.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  client->send_text("hi");
  client->send_binary(big);
  EXPECT_TRUE(client->wait_for_message(WsMessage::text("hi")));
  EXPECT_TRUE(client->wait_for_message(WsMessage::binary(big)));

  std::shared_ptr<FakeWebSocket> ws;
  ASSERT_TRUE(server.wait_for_websocket(&ws));
  ws->send_ping("are you there");
  // The client answers pings by itself; the server sees the pong.
  EXPECT_TRUE(client->wait_for_message(WsMessage::ping("are you there")));
  // A pong has to repeat the payload of its ping, so the text ties it to the one sent above.
  EXPECT_TRUE(ws->wait_for_message({WsMessage::Kind::pong, "are you there"}));

  // Code 1000 is a normal closure. The client must first see the code and the reason, then the
  // end; after that the server's side ends too and its connection is released.
  ws->close(1000, "bye");
  EXPECT_TRUE(client->wait_for_message(WsMessage::close(1000, "bye")));
  EXPECT_TRUE(client->wait_for_end());
  EXPECT_TRUE(ws->wait_for_end());
  EXPECT_TRUE(server.wait_for_connections_open(0));
}

TEST(FakeServerWebSocket, refuses_a_handshake_with_the_given_status) {
  FakeServer server;
  server.on_websocket("/api/ws", {.refuse_status = 401});
  WsHandshake handshake;
  EXPECT_FALSE(WsTestClient::connect(server.ws_url("/api/ws"), {}, &handshake));
  EXPECT_EQ(handshake.status, 401);
  EXPECT_FALSE(handshake.error.empty());
  // A refused handshake counts as a request but leaves no websocket behind.
  EXPECT_TRUE(server.websockets().empty());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(FakeServerWebSocket, works_over_tls_with_the_test_ca) {
  FakeServer server({.tls = true});
  server.on_websocket("/api/ws", {.echo = true});
  WsHandshake handshake;
  auto client = WsTestClient::connect(server.ws_url("/api/ws"), {}, &handshake);
  ASSERT_TRUE(client) << handshake.error;
  client->send_text("secret");
  // The echo shows that messages pass in both directions once both handshakes, TLS and WebSocket,
  // are done.
  EXPECT_TRUE(client->wait_for_message(WsMessage::text("secret")));
}

}  // namespace
}  // namespace zelto::testing
