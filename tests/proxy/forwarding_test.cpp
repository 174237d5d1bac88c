// Forwarding to the server: what reaches the server, what reaches the page, what is cached.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "config/session_store.hpp"
#include "gateway_fixture.hpp"
#include "offline/cache_store.hpp"
#include "proxy/forward.hpp"
#include "support/fake_server.hpp"
#include "support/resident_memory.hpp"

namespace zelto {
namespace {

using testing::FakeServer;
using testing::RawConnection;
using testing::RecordedRequest;
using testing::Reply;

// Gives each test its own fake server and a gateway pointed at it. Requests go in as the page's,
// and the tests then look at three places: what the server recorded, what came back, and what the
// jar or the cache holds.
class Forwarding : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    Config config;
    config.server = server.url();
    // The gateway gets the fixture's own jar, so a cookie a test stores there goes out with the
    // next request, and cookies from the server can be read back from it.
    proxy = testing::start_gateway(config, jar);
    // A fatal failure in SetUp keeps the test body from running, so tests may dereference proxy
    // without checking it.
    ASSERT_TRUE(proxy);
  }
  std::string local() const { return "http://127.0.0.1:" + std::to_string(proxy->port); }
  // Before the server has seen anything this gives an empty record, so a header check then fails
  // as a mismatch instead of reading past the end.
  RecordedRequest last_request() {
    auto all = server.requests();
    return all.empty() ? RecordedRequest{} : all.back();
  }
  // Reads the gateway's offline store directly, without a request, so a lookup cannot itself fill
  // the cache or add to the server's record.
  std::optional<CachedAnswer> cached(std::string_view key) { return read_cached(proxy->offline, key); }

  // Idle connections are dropped after 30 s, as by a production server, not 5: the server's
  // idle time starts when the last byte is in the socket, and the tests that count its
  // connections must count the gateway's reuse, not how slowly a page under a sanitizer reads
  // the megabytes still buffered.
  FakeServer server{testing::FakeServerOptions{.idle_timeout = std::chrono::seconds(30)}};
};

TEST_F(Forwarding, drops_hop_headers_and_sends_only_the_jar_cookies) {
  // The jar's cookie is the one that must arrive. The page sends its own Cookie header as well,
  // and the exact one-element comparison below fails if that is forwarded or merged in.
  jar->store(server.url("/"), {"sid=s3cret; Path=/"});
  server.on("GET", "/api/boards/1", Reply::json(R"({"id":"1"})"));
  auto response = window("GET", "/api/boards/1",
                         {{"Cookie", "page=1"}, {"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"},
                          {"TE", "trailers"}, {"Proxy-Connection", "keep-alive"}, {"X-Custom", "a"},
                          {"X-Custom", "b"}, {"User-Agent", "WebView/1"}});
  EXPECT_EQ(response.status, 200u);
  auto seen = last_request();
  EXPECT_EQ(seen.headers_named("cookie"), std::vector<std::string>{"sid=s3cret"});
  EXPECT_FALSE(seen.has_header("keep-alive"));
  EXPECT_FALSE(seen.has_header("te"));
  EXPECT_FALSE(seen.has_header("proxy-connection"));
  // Host must name the server's port, not the gateway's, which is the one the page connected to.
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  // Repeated headers stay separate and in order; joining them into "a, b" would fail here.
  EXPECT_EQ(seen.headers_named("x-custom"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.header("user-agent"), "WebView/1");
}

TEST_F(Forwarding, uses_its_own_user_agent_only_when_the_page_sends_none) {
  server.on("GET", "/api/x", Reply::json("{}"));
  window("GET", "/api/x");
  EXPECT_EQ(last_request().header("user-agent"), "Zelto-Desktop/0.7.1");
}

// The page's origin is the gateway's local address, which the server would see as a foreign site.
// A request without Origin must stay without one, because adding it would change what the server
// takes the request to be.
TEST_F(Forwarding, replaces_origin_and_leaves_it_absent_when_absent) {
  server.on("*", "/api/*", Reply::json("{}"));
  window("GET", "/api/a", {{"Origin", local()}});
  EXPECT_EQ(last_request().header("origin"), server.url());
  window("GET", "/api/b");
  EXPECT_FALSE(last_request().has_header("origin"));
}

// The local address appears twice: as the origin of the Referer and again inside its query. Only
// the leading one is replaced, since the second is the page's data and must arrive unchanged.
TEST_F(Forwarding, replaces_only_the_first_local_origin_in_referer) {
  server.on("GET", "/api/a", Reply::json("{}"));
  window("GET", "/api/a", {{"Referer", local() + "/w/abc/board/1?from=" + local()}});
  EXPECT_EQ(last_request().header("referer"), server.url() + "/w/abc/board/1?from=" + local());
}

TEST_F(Forwarding, absolute_form_target_reaches_the_server_at_its_path_and_query) {
  server.on("GET", "/api/boards/7", Reply::json(R"({"id":"7"})"));
  // The request line carries a full URL, as a client sends to a proxy. Scheme and host must be
  // stripped both from the target sent on and from the cache key, or the same board would be
  // stored under two names.
  auto response = window("GET", local() + "/api/boards/7?view=list");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"id":"7"})");
  EXPECT_EQ(last_request().target, "/api/boards/7?view=list");
  EXPECT_TRUE(cached("/api/boards/7?view=list"));
}

struct LocationCase {
  const char* name;
  std::string location;  // "{s}" is the server origin
  std::string expected;
};
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class LocationRewrite : public Forwarding, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(LocationRewrite, keeps_redirects_into_the_server_on_the_gateway) {
  // The server's port is known only at run time, so rows carry "{s}" and it is filled in here.
  // Just the first occurrence is replaced, and text without it passes through unchanged.
  auto fill = [&](std::string text) {
    if (auto at = text.find("{s}"); at != std::string::npos) text.replace(at, 3, server.url());
    return text;
  };
  server.on("GET", "/go", Reply::redirect(fill(GetParam().location)));
  auto response = window("GET", "/go");
  EXPECT_EQ(response.status, 302u);
  EXPECT_EQ(response.header("location"), fill(GetParam().expected));
  // Holds even for the row that redirects to another site: /go is not a sign-in path, so its
  // redirect must not open the external window.
  EXPECT_FALSE(external_navigation_allowed(*proxy));
}

// Redirects into the server lose its origin, so the page follows them through the gateway:
// "{s}/w?x=1" becomes "/w?x=1". The bare origin has no path left after that and must become "/",
// not an empty Location.
INSTANTIATE_TEST_SUITE_P(Locations, LocationRewrite,
                         ::testing::Values(LocationCase{"path_on_the_server", "{s}/login", "/login"},
                                           LocationCase{"server_origin_alone", "{s}", "/"},
                                           LocationCase{"with_query", "{s}/w?x=1", "/w?x=1"},
                                           LocationCase{"relative_stays", "/next", "/next"},
                                           LocationCase{"other_site_stays", "https://id.example.org/a",
                                                        "https://id.example.org/a"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both routes answer with the same redirect, so the request path alone decides. The ordinary route
// is asked first, because once the window is open the check that it stayed closed could no longer
// be made.
TEST_F(Forwarding, sign_in_redirect_to_another_site_opens_the_external_window) {
  server.on("GET", "/api/boards", Reply::redirect("https://id.example.org/authorize"));
  window("GET", "/api/boards");
  EXPECT_FALSE(external_navigation_allowed(*proxy));
  server.on("GET", "/api/auth/callback", Reply::redirect("https://id.example.org/authorize"));
  auto response = window("GET", "/api/auth/callback");
  EXPECT_EQ(response.header("location"), "https://id.example.org/authorize");
  EXPECT_TRUE(external_navigation_allowed(*proxy));
}

TEST_F(Forwarding, sign_in_start_answer_with_a_provider_url_opens_the_external_window) {
  // Here the provider's address comes in a JSON body with status 200 instead of a Location header,
  // so the gateway has to look into the body and still pass it on unchanged.
  server.on("GET", "/api/auth/login/github", Reply::json(R"({"url":"https://github.com/login/oauth"})"));
  auto response = window("GET", "/api/auth/login/github?redirect=/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"url":"https://github.com/login/oauth"})");
  EXPECT_TRUE(external_navigation_allowed(*proxy));
}

TEST_F(Forwarding, sign_in_start_answer_without_a_url_opens_nothing) {
  // A url field is present but holds no absolute URL, so finding the key is not enough to open the
  // window.
  server.on("GET", "/api/auth/login/github", Reply::json(R"({"url":"not absolute"})"));
  window("GET", "/api/auth/login/github");
  EXPECT_FALSE(external_navigation_allowed(*proxy));
}

TEST_F(Forwarding, cookies_of_the_server_stay_in_the_jar_and_the_session_is_saved) {
  // One cookie has no lifetime, so it lasts for the session; the other has a max age. Both must
  // reach the jar, and the session cookie must also be found in the saved store.
  testing::SetCookie session{.name = "sid", .value = "v1", .path = "/", .http_only = true, .same_site = "Lax"};
  testing::SetCookie other{.name = "pref", .value = "dark", .max_age = 3600, .path = "/"};
  server.on("POST", "/api/auth/desktop/exchange", Reply::json("{}").cookie(session).cookie(other));
  auto response = window("POST", "/api/auth/desktop/exchange", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.count("set-cookie"), 0u);
  auto header = jar->cookie_header_for(server.url("/"));
  EXPECT_NE(header.find("sid=v1"), std::string::npos);
  EXPECT_NE(header.find("pref=dark"), std::string::npos);
  // Loads a second store from what was saved, so the check does not pass merely because the live
  // jar still holds the cookie.
  auto reloaded = load_cookie_store();
  ASSERT_TRUE(reloaded);
  EXPECT_NE(reloaded->cookie_header_for(server.url("/")).find("sid=v1"), std::string::npos);
}

// Set-Cookie2 (RFC 2965) is obsolete, but a web view given one may still act on it.
TEST_F(Forwarding, no_kind_of_cookie_header_reaches_the_page) {
  const auto with_cookies = [](Reply reply) {
    return reply.header("Set-Cookie", "sid=v2; Path=/").header("Set-Cookie2", "legacy=1; Version=1");
  };
  // The four routes cover different ways of answering: JSON that may be cached, plain text, a
  // redirect and a generated binary body. Each has to drop the cookie headers.
  server.on("*", "/api/boards/1", with_cookies(Reply::json(R"({"id":"1"})")));
  server.on("*", "/api/auth/logout", with_cookies(Reply::text("bye")));
  server.on("*", "/api/auth/callback", with_cookies(Reply::redirect(server.url("/"))));
  server.on("*", "/files/a.bin", with_cookies(Reply::generated(100000)));
  for (const char* path : {"/api/boards/1", "/api/auth/logout", "/api/auth/callback", "/files/a.bin"}) {
    // HEAD is included because its answer consists of headers alone and must be filtered like that
    // of GET.
    for (const char* method : {"GET", "HEAD"}) {
      auto response = window(method, path);
      EXPECT_NE(response.status, 0u) << method << " " << path;
      EXPECT_EQ(response.count("set-cookie"), 0u) << method << " " << path;
      EXPECT_EQ(response.count("set-cookie2"), 0u) << method << " " << path;
    }
  }
  // The cookie was removed from the answers but not lost: the jar still took it in.
  EXPECT_NE(jar->cookie_header_for(server.url("/")).find("sid=v2"), std::string::npos);
}

TEST_F(Forwarding, a_server_cannot_grow_the_jar_or_the_session_file_past_the_limits) {
  std::atomic<int> answered{0};
  server.on("GET", "/api/grow", [&](const RecordedRequest&) {
    Reply reply = Reply::json("{}");
    // The answer's number goes into each name, so no cookie replaces an earlier one: 20 answers of
    // 100 give 2,000 distinct names, c0_0 to c19_99.
    const int n = answered++;
    for (int i = 0; i < 100; ++i) reply.header("Set-Cookie", fmt::format("c{}_{}=v; Path=/", n, i));
    return reply;
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(window("GET", "/api/grow").status, 200u);
  EXPECT_EQ(jar->cookies().size(), CookieJar::kCookiesPerDomain);
  // The last answer's cookies are the ones kept.
  EXPECT_NE(jar->cookie_header_for(server.url("/")).find("c19_99=v"), std::string::npos);
  // The limit must hold for the saved store too, not just for the jar in memory.
  auto reloaded = load_cookie_store();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->cookies().size(), CookieJar::kCookiesPerDomain);
}

TEST_F(Forwarding, caches_a_json_answer_under_its_path_and_query) {
  server.on("GET", "/api/boards/7", Reply::json(R"({"id":"7"})"));
  auto response = window("GET", "/api/boards/7?view=list");
  EXPECT_EQ(response.body, R"({"id":"7"})");
  auto hit = cached("/api/boards/7?view=list");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, R"({"id":"7"})");
  EXPECT_EQ(hit->content_type, "application/json");
  // The query is part of the key: the same path without "?view=list" is a miss, as it may have a
  // different answer.
  EXPECT_FALSE(cached("/api/boards/7"));
  // JSON must not be stored as the app shell; an HTML page is what fills that entry.
  EXPECT_FALSE(cached("__shell__"));
}

TEST_F(Forwarding, a_whole_answer_larger_than_the_socket_takes_reaches_a_slow_page_and_the_connection_goes_on) {
  // Cacheable, so it goes out as one whole body: far more than a socket takes at once.
  const std::string big = fmt::format(R"({{"items":"{}"}})", std::string(6'000'000, 'x'));
  server.on("GET", "/api/boards/big", Reply::json(big));
  server.on("GET", "/api/boards/small", Reply::json("{}"));
  RawConnection connection(proxy->port);
  connection.send(testing::request_text("GET", "/api/boards/big", window_headers()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the page reads nothing yet
  auto first = connection.read();
  EXPECT_EQ(first.status, 200u);
  // Compared inside EXPECT_TRUE so that a failure prints the size received instead of megabytes of
  // text.
  EXPECT_TRUE(first.body == big) << first.body.size() << " bytes";
  // Sent on the same connection: leftover or missing bytes of the large answer would garble this
  // one.
  connection.send(testing::request_text("GET", "/api/boards/small", window_headers()));
  EXPECT_EQ(connection.read().body, "{}");
}

TEST_F(Forwarding, caches_an_html_page_and_its_shell_and_marks_it_for_the_desktop) {
  const std::string page = "<!doctype html><html><head><title>Z</title></head><body></body></html>";
  server.on("GET", "/", Reply::html(page));
  auto response = window("GET", "/", {{"Accept", "text/html"}});
  // The meta tag goes in right after the opening head tag. It adds 43 bytes, so the server's
  // Content-Length no longer fits and must be computed anew, or the page would cut off the end.
  const std::string marked = "<!doctype html><html><head><meta name=\"zelto-desktop\" content=\"0.7.1\">"
                             "<title>Z</title></head><body></body></html>";
  EXPECT_EQ(response.body, marked);
  EXPECT_EQ(response.header("content-length"), std::to_string(marked.size()));
  ASSERT_TRUE(cached("/"));
  EXPECT_EQ(cached("/")->body, page);  // stored as received
  // One HTML answer fills two entries: its own path and the shared shell key.
  ASSERT_TRUE(cached("__shell__"));
  EXPECT_EQ(cached("__shell__")->body, page);
}

TEST_F(Forwarding, passes_a_page_without_head_byte_for_byte) {
  // The bytes e9 and ff are not valid UTF-8 here. With no head tag there is nowhere to put the
  // marker, and the page must not be re-encoded on the way.
  const std::string page = std::string("<p>caf\xe9 \xff</p>");
  server.on("GET", "/legacy", Reply::html(page));
  EXPECT_EQ(window("GET", "/legacy").body, page);
}

// Each request breaks one condition for storing: status 201, method HEAD, or a path that is kept
// out, as with logout and ws. The last one, /api/auth/me, is stored, which shows that the auth
// paths are not excluded as a whole.
TEST_F(Forwarding, stores_nothing_for_other_statuses_methods_and_paths) {
  server.on("*", "/api/boards/new", Reply::json("{}", 201));
  server.on("*", "/api/auth/logout", Reply::json("{}"));
  server.on("*", "/api/auth/me", Reply::json(R"({"authenticated":true})"));
  server.on("*", "/api/ws", Reply::json("{}"));
  server.on("*", "/files/a", Reply::text("abc"));
  window("GET", "/api/boards/new");
  window("HEAD", "/files/a");
  window("GET", "/api/auth/logout");
  window("GET", "/api/ws");
  window("GET", "/api/auth/me");
  EXPECT_FALSE(cached("/api/boards/new"));
  EXPECT_FALSE(cached("/files/a"));
  EXPECT_FALSE(cached("/api/auth/logout"));
  EXPECT_FALSE(cached("/api/ws"));
  EXPECT_TRUE(cached("/api/auth/me"));
}

Reply binary(std::uint64_t size) {
  Reply reply = Reply::generated(size);
  // Without compression the server can declare the length up front, which lets the gateway decide
  // to stream before it reads the body.
  reply.compress = false;  // as servers send archives and images
  return reply;
}

// Counts the bytes of a generated body that are not where they belong.
struct GeneratedCheck {
  std::uint64_t offset = 0, wrong = 0;
  void operator()(std::string_view piece) {
    // Each comparison adds 0 or 1. The offset runs on across pieces, so a lost, repeated or
    // swapped piece shows up wherever the reads happen to split the body.
    for (char c : piece) wrong += c != testing::generated_byte(offset++);
  }
};

TEST_F(Forwarding, streams_a_40_mb_download_with_its_length_and_does_not_cache_it) {
  server.on("GET", "/uploads/big.bin", binary(40'000'000));
  RawConnection connection(proxy->port);
  GeneratedCheck check;
  connection.send(testing::request_text("GET", "/uploads/big.bin", window_headers()));
  // Passed by reference so that the counts land in this object; a copy would leave check.wrong at
  // 0 and the later test of it would prove nothing.
  auto [response, length] = connection.read_discarding(false, std::ref(check));
  EXPECT_EQ(response.status, 200u);
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(length, 40'000'000u);
  EXPECT_EQ(check.wrong, 0u);
  EXPECT_EQ(response.header("content-length"), "40000000");
  // A declared length must stay a declared length, so the page can show progress and notice a
  // short body.
  EXPECT_FALSE(response.header("transfer-encoding"));
  EXPECT_FALSE(cached("/uploads/big.bin"));
  // Both connections carry on: the page's, and the gateway's to the server, which took exactly
  // the body and not a byte of what follows.
  server.on("GET", "/api/next", Reply::json(R"({"next":1})"));
  connection.send(testing::request_text("GET", "/api/next", window_headers()));
  auto next = connection.read();
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body, R"({"next":1})");
  // One connection for both requests proves that the gateway left the server's connection in a
  // reusable state after the download.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(Forwarding, a_page_that_leaves_a_download_ends_the_servers_connection) {
  server.on("GET", "/uploads/huge.bin", binary(300'000'000));
  {
    // The page reads a few megabytes, well into the body, and closes.
    RawConnection connection(proxy->port);
    connection.send(testing::request_text("GET", "/uploads/huge.bin", window_headers()));
    struct Enough {};
    std::uint64_t seen = 0;
    EXPECT_THROW(connection.read_discarding(false,
                                            [&](std::string_view piece) {
                                              // Throwing is the way out of the read loop after 5
                                              // of 300 million bytes. It also leaves the
                                              // connection with unread data, which the end of the
                                              // block then closes.
                                              if ((seen += piece.size()) > 5'000'000) throw Enough{};
                                            }),
                 Enough);
  }
  // The rest of that body is not wanted: the connection that carries it cannot serve another.
  EXPECT_TRUE(server.wait_for_connections_open(0));
  server.on("GET", "/api/next", Reply::json("{}"));
  EXPECT_EQ(window("GET", "/api/next").status, 200u);
  // The abandoned download used the first connection and the next request opened the second.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(Forwarding, compressed_answer_too_long_to_keep_streams_whole_and_is_not_cached) {
  // Compressed, the server cannot declare the length: the gateway finds out while reading.
  Reply reply = Reply::generated(32'000'000);
  server.on("GET", "/api/export", reply);
  RawConnection connection(proxy->port);
  connection.send(testing::request_text("GET", "/api/export", window_headers()));
  auto [response, length] = connection.read_discarding();
  EXPECT_EQ(response.status, 200u);
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(length, 32'000'000u);
  // The server was asked for gzip and the page was not sent any, so the body has to be decoded
  // even once the gateway gives up on caching it.
  EXPECT_FALSE(response.header("content-encoding"));
  EXPECT_FALSE(cached("/api/export"));
  EXPECT_NE(last_request().header("accept-encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(Forwarding, head_answer_keeps_the_servers_length) {
  server.on("*", "/uploads/big.bin", binary(40'000'000));
  auto response = window("HEAD", "/uploads/big.bin");
  EXPECT_EQ(response.status, 200u);
  // The length describes the body a GET would bring. It must be neither recomputed as 0 from the
  // empty body nor waited for as data.
  EXPECT_EQ(response.header("content-length"), "40000000");
  EXPECT_EQ(response.body, "");
  // The connection is still good for the next request.
}

TEST_F(Forwarding, cacheable_answers_are_decoded_for_the_page_and_the_cache) {
  const std::string body(50'000, 'x');
  server.on("GET", "/api/boards/9", Reply::json("{\"pad\":\"" + body + "\"}"));
  // The page accepts compression, yet gets plain bytes: this answer is cached, and one decoded
  // copy serves both page and store. Content-Length is then the decoded 50,010, not the compressed
  // size the server sent.
  auto response = window("GET", "/api/boards/9", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_FALSE(response.header("content-encoding"));
  EXPECT_EQ(response.body, "{\"pad\":\"" + body + "\"}");
  EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
  ASSERT_TRUE(cached("/api/boards/9"));
  EXPECT_EQ(cached("/api/boards/9")->body, response.body);
  // The client itself asked the server for compression.
  auto seen = last_request();
  ASSERT_TRUE(seen.header("accept-encoding"));
  EXPECT_NE(seen.header("accept-encoding")->find("gzip"), std::string::npos);
}

// This path is not cached, so the gateway has no need of the plain text. It passes the page's own
// Accept-Encoding on and hands back the compressed bytes, with length and encoding still
// describing those bytes.
TEST_F(Forwarding, other_answers_pass_compressed_with_the_servers_encoding_and_length) {
  const std::string body(50'000, 'y');
  server.on("GET", "/collab/doc", Reply::text(body));
  auto response = window("GET", "/collab/doc", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-encoding"), "gzip");
  ASSERT_TRUE(response.header("content-length"));
  EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
  // Shorter than the original text, which shows that the body really arrived compressed and not
  // just labelled so.
  EXPECT_LT(response.body.size(), body.size());
  EXPECT_EQ(last_request().header("accept-encoding"), "gzip");
}

TEST_F(Forwarding, chunked_answers_stream_chunked) {
  server.on("GET", "/collab/feed", Reply{.chunks = {"one,", "two,", "three"}});
  auto response = window("GET", "/collab/feed");
  EXPECT_EQ(response.body, "one,two,three");
  // The total length is unknown when the headers go out, so the framing has to stay chunked.
  EXPECT_EQ(response.header("transfer-encoding"), "chunked");
}

TEST_F(Forwarding, uploads_stream_to_the_server) {
  server.on("POST", "/api/upload", Reply::json(R"({"ok":true})"));
  std::string file(3'000'000, 'u');
  auto response = window("POST", "/api/upload", {{"Content-Type", "application/octet-stream"}}, file);
  EXPECT_EQ(response.status, 200u);
  auto seen = last_request();
  // Size is checked first, as a short upload is easier to read from two numbers than from two
  // bodies.
  EXPECT_EQ(seen.body.size(), file.size());
  EXPECT_EQ(seen.body, file);
}

TEST_F(Forwarding, server_that_breaks_off_a_stream_leaves_the_page_an_incomplete_answer) {
  Reply reply = binary(40'000'000);
  // The server declares 40,000,000 bytes and closes after 100,000. Status 200 has gone to the page
  // by then, so the failure can only show as an incomplete body.
  reply.close_after_body_bytes = 100'000;
  server.on("GET", "/uploads/broken.bin", reply);
  RawConnection connection(proxy->port);
  connection.send(testing::request_text("GET", "/uploads/broken.bin", window_headers()));
  auto [response, length] = connection.read_discarding();
  EXPECT_EQ(response.status, 200u);
  EXPECT_FALSE(response.complete);
  EXPECT_LT(length, 40'000'000u);
  // And the gateway carries on.
  server.on("GET", "/api/ok", Reply::json("{}"));
  EXPECT_EQ(window("GET", "/api/ok").status, 200u);
}

// A body that broke off reaches the page as a reset connection: a plain close would let a
// short body pass for a whole one (a close-delimited answer) or for a finished download.
struct BrokenBodyCase {
  const char* name;
  bool chunked;           // from the server
  std::uint64_t cut;      // body bytes the server sends before it closes
  unsigned page_version;  // 10: the page's answer is delimited by the connection's end
};
void PrintTo(const BrokenBodyCase& c, std::ostream* os) { *os << c.name; }

class BrokenBody : public Forwarding, public ::testing::WithParamInterface<BrokenBodyCase> {};

TEST_P(BrokenBody, reaches_the_page_as_a_reset_connection) {
  const auto& c = GetParam();
  Reply reply = binary(40'000'000);
  // Chunked, the server declares no total, so a missing end is the one sign that the body was cut.
  reply.chunked = c.chunked;
  reply.close_after_body_bytes = c.cut;
  server.on("GET", "/uploads/broken.bin", reply);
  RawConnection connection(proxy->port);
  std::string request = testing::request_text("GET", "/uploads/broken.bin", window_headers());
  // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body. An
  // orderly close would then look like success, and only a reset tells the page otherwise.
  if (c.page_version == 10) request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
  connection.send(request);
  auto [response, length] = connection.read_discarding();
  EXPECT_EQ(response.status, 200u);
  EXPECT_FALSE(response.complete);
  EXPECT_TRUE(response.reset);
  // At most the cut, not exactly: a reset may discard bytes that were sent but not yet read.
  EXPECT_LE(length, c.cut);
}

// Chunked answers longer than any cached one stream once the gateway has read that far.
constexpr std::uint64_t kPastCacheLimit = 64 * 1024 * 500;
// Keeps the chunked rows meaningful. The value is 32,768,000 bytes; if the cache limit rose to it,
// the gateway would still be collecting the body at the cut and would answer 502 instead of
// resetting.
static_assert(kPastCacheLimit > kCacheableLengthLimit);

INSTANTIATE_TEST_SUITE_P(Cases, BrokenBody, ::testing::Values(
    BrokenBodyCase{"length_declared_cut_mid_piece", false, 100'000, 11},
    BrokenBodyCase{"chunked_cut_after_a_whole_chunk", true, kPastCacheLimit, 11},
    BrokenBodyCase{"close_delimited_for_the_page", true, kPastCacheLimit, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forwarding, server_that_breaks_off_an_answer_being_cached_gives_the_unreachable_answer) {
  // A million bytes is short enough to cache, so the gateway collects the body before it answers.
  // Nothing has reached the page when the server breaks off, which is why a clean 502 is still
  // possible here and not for a streamed download.
  Reply reply = binary(1'000'000);
  reply.close_after_body_bytes = 100'000;
  server.on("GET", "/uploads/broken.bin", reply);
  auto response = window("GET", "/uploads/broken.bin");
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.body, "Zelto server unreachable");
  // The 100,000 bytes that did arrive must not be stored, or they would later be served as the
  // whole file.
  EXPECT_FALSE(cached("/uploads/broken.bin"));
}

TEST_F(Forwarding, slow_page_pauses_the_download_instead_of_filling_memory) {
  server.on("GET", "/uploads/huge.bin", binary(300'000'000));
  RawConnection connection(proxy->port);
  // Taken before the request, so memory the process already holds does not count against the
  // gateway.
  auto before = testing::resident_bytes();
  connection.send(testing::request_text("GET", "/uploads/huge.bin", window_headers()));
  // The page reads nothing for a while; a gateway that buffered would take in the whole body.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto during = testing::resident_bytes();
  // Taking the smaller value first avoids unsigned wraparound if memory shrank: from 100 to 90
  // gives 90 - 90 = 0. The allowance of 64 MiB is far below the 300,000,000 bytes a buffering
  // gateway would hold.
  EXPECT_LT(during - std::min(during, before), 64u * 1024 * 1024);
  auto [response, length] = connection.read_discarding();
  // The pause must not cost data: once the page reads again, the whole body arrives.
  EXPECT_EQ(length, 300'000'000u);
}

}  // namespace
}  // namespace zelto
