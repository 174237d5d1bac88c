/*
 * Drives the HTTP client against servers the tests start themselves, and checks the pipe that
 * carries streamed bodies and the rule that picks a proxy from the environment. Tests on the
 * parameterised fixture are instantiated for the curl and the direct transport, which holds both
 * to one behaviour; those on the plain fixture take the client as the program makes it. A typical
 * test scripts a server, makes a client through the fixture, blocks on a coroutine, then compares
 * what came back with what the server recorded. Proxy variables are cleared before each test, and
 * a test that needs one sets it before making its client. Tests about kept-alive connections run
 * their requests on one fixed worker, because reuse depends on it.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/body_pipe.hpp"
#include "platform/http_transports.hpp"
#include "platform/proxy_env.hpp"
#include "platform/runtime.hpp"
#include "support/compression.hpp"
#include "support/fake_server.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace zelto::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::FakeServerOptions;
using testing::Reply;

// What the client handed to its cookie provider.
struct CookieLog {
  // Taken inside both callbacks, which can run on another thread than the test's. The tests
  // themselves use the fields without it, before a request starts or after it has ended.
  std::mutex mutex;
  std::string header_to_send;
  std::vector<std::string> asked_for;
  // One entry for each call, not for each cookie: an answer with two Set-Cookie fields gives one
  // URL with two values.
  std::vector<std::pair<std::string, std::vector<std::string>>> stored;

  // Both callbacks hold a bare pointer to this log, so it must outlive every request of a client
  // that was given them.
  CookieProvider provider() {
    return {[this](const std::string& url) {
              std::lock_guard lock(mutex);
              asked_for.push_back(url);
              return header_to_send;
            },
            [this](const std::string& url, const std::vector<std::string>& values) {
              std::lock_guard lock(mutex);
              stored.emplace_back(url, values);
            }};
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // A proxy set on the machine running the tests would divert their requests. REQUEST_METHOD goes
  // too, because its presence makes the proxy rule ignore HTTP_PROXY.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      home.set_env(name, std::nullopt);
  }

  // The one step that differs between fixtures: client() calls it, and HttpClient overrides it to
  // force a transport.
  virtual std::shared_ptr<Client> make(Options options) { return Client::create(std::move(options)); }

  std::shared_ptr<Client> client(Options options = {}) {
    // A test that brings its own cookie provider keeps it; otherwise the fixture's log is plugged
    // in, so that the test can look at what was asked for and stored.
    if (!options.cookies.cookie_header) options.cookies = cookies.provider();
    auto c = make(std::move(options));
    EXPECT_TRUE(c);
    return c;
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  static FullResponse ok(std::variant<FullResponse, Error> result) {
    if (auto* e = std::get_if<Error>(&result)) {
      // A non-fatal failure: the test is marked failed with the client's message, and the empty
      // response lets the caller's own checks run on.
      ADD_FAILURE() << "request failed: " << e->message;
      return {};
    }
    return std::get<FullResponse>(std::move(result));
  }

  static Error failed(std::variant<FullResponse, Error> result) {
    if (auto* e = std::get_if<Error>(&result)) return *e;
    // The mirror of ok(). The error made up below has kind other, which could satisfy a caller
    // expecting just that, but the failure recorded here has already failed the test.
    ADD_FAILURE() << "request succeeded with " << std::get<FullResponse>(result).status;
    return {ErrorKind::other, ""};
  }

  testing::TempHome home;
  CookieLog cookies;
};

// Both ways out of the client, held to the same behaviour.
enum class Way { curl, direct };

class HttpClient : public ClientTest, public ::testing::WithParamInterface<Way> {
 protected:
  std::shared_ptr<Client> make(Options options) override {
    return GetParam() == Way::curl ? create_curl_client(std::move(options)) : create_direct_client(std::move(options));
  }
};

// The lambda names the instances curl and direct instead of 0 and 1, so a failing test tells which
// transport broke.
INSTANTIATE_TEST_SUITE_P(Ways, HttpClient, ::testing::Values(Way::curl, Way::direct),
                         [](const auto& info) { return info.param == Way::curl ? "curl" : "direct"; });

// The client as the program makes it: requests a proxy applies to through it, others direct.
using ThroughProxy = ClientTest;

TEST_P(HttpClient, hands_back_status_headers_in_order_and_body) {
  FakeServer server;
  server.on("GET", "/api/boards/7",
            Reply::json(R"({"id":7})", 201).header("X-Part", "one").header("X-Part", "two"));
  auto c = client();
  auto r = ok(runtime::block_on(c->fetch(get(server.url("/api/boards/7?view=list")))));
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.body, R"({"id":7})");
  std::vector<std::string> parts;
  // Repeated fields must stay separate entries in the order sent; joining them into "one, two"
  // would fail here.
  for (auto& h : r.headers)
    if (h.name == "X-Part") parts.push_back(h.value);
  EXPECT_EQ(parts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(find_header(r.headers, "content-type"), "application/json");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].target, "/api/boards/7?view=list");
}

TEST_P(HttpClient, gives_every_set_cookie_to_the_provider_and_sends_its_cookie_header) {
  FakeServer server;
  server.on("GET", "/api/auth/me",
            Reply::json("{}")
                .cookie({.name = "session", .value = "s1", .max_age = 3600, .path = "/", .secure = true,
                         .http_only = true, .same_site = "Lax"})
                .cookie({.name = "theme", .value = "dark"}));
  cookies.header_to_send = "session=old; lang=fr";
  auto c = client();
  std::string url = server.url("/api/auth/me");
  ok(runtime::block_on(c->fetch(get(url))));

  ASSERT_TRUE(server.wait_for_requests(1));
  auto sent = server.requests()[0];
  EXPECT_EQ(sent.headers_named("cookie"), (std::vector<std::string>{"session=old; lang=fr"}));
  // Both cookies of the answer arrive in a single call, each as the full text of its field with
  // the attributes still on it. The client takes nothing apart; that is left to the provider.
  ASSERT_EQ(cookies.stored.size(), 1u);
  EXPECT_EQ(cookies.stored[0].first, url);
  ASSERT_EQ(cookies.stored[0].second.size(), 2u);
  EXPECT_EQ(cookies.stored[0].second[0], "session=s1; Max-Age=3600; Path=/; Secure; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies.stored[0].second[1], "theme=dark");
  EXPECT_EQ(cookies.asked_for, std::vector<std::string>{url});
}

TEST_P(HttpClient, sends_no_cookie_header_when_the_provider_has_none) {
  FakeServer server;
  server.on("GET", "/", Reply::text("hi"));
  auto c = client();
  ok(runtime::block_on(c->fetch(get(server.url("/")))));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_FALSE(server.requests()[0].has_header("cookie"));
  EXPECT_TRUE(cookies.stored.empty());
}

TEST_P(HttpClient, hands_back_redirects_without_following_them) {
  FakeServer server;
  server.on("GET", "/old", Reply::redirect("/login"));
  // Scripted so that a client which did follow the redirect would succeed, and be caught by its
  // status and by the request count of 2.
  server.on("GET", "/login", Reply::text("login page"));
  auto c = client();
  auto r = ok(runtime::block_on(c->fetch(get(server.url("/old")))));
  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(find_header(r.headers, "location"), "/login");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(HttpClient, sends_its_own_user_agent_only_when_the_request_has_none) {
  FakeServer server;
  server.on("GET", "/", Reply::text("hi"));
  auto c = client();
  ok(runtime::block_on(c->fetch(get(server.url("/")))));
  auto with_agent = get(server.url("/"));
  with_agent.headers.push_back({"User-Agent", "Mozilla/5.0 WebKit"});
  ok(runtime::block_on(c->fetch(with_agent)));
  ASSERT_TRUE(server.wait_for_requests(2));
  // headers_named gives every field of that name, so an agent added beside the caller's, rather
  // than replaced by it, would show as two values.
  EXPECT_EQ(server.requests()[0].headers_named("user-agent"), std::vector<std::string>{"Zelto-Desktop/0.7.1"});
  EXPECT_EQ(server.requests()[1].headers_named("user-agent"), std::vector<std::string>{"Mozilla/5.0 WebKit"});
}

TEST_P(HttpClient, sends_methods_bodies_and_headers_as_given) {
  FakeServer server;
  server.on("*", "/api/boards/tasks/*", Reply::status_only(204));
  auto c = client();
  Request put = get(server.url("/api/boards/tasks/9/toggle_validation"));
  put.method = "PUT";
  put.body = "{}";
  // The empty value is there on purpose: libcurl reads a header with nothing after its colon as an
  // order to leave that header out, so the curl transport has to pass it in another form.
  put.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  Request bare_post = get(server.url("/api/boards/tasks/9"));
  bare_post.method = "POST";
  Request remove = get(server.url("/api/boards/tasks/9"));
  remove.method = "DELETE";
  for (auto& r : {put, bare_post, remove}) EXPECT_EQ(ok(runtime::block_on(c->fetch(r))).status, 204u);

  ASSERT_TRUE(server.wait_for_requests(3));
  auto seen = server.requests();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  // libcurl can add Expect: 100-continue to a request with a body by itself, which would make the
  // upload wait for an interim answer.
  EXPECT_FALSE(seen[0].has_header("expect"));
  EXPECT_EQ(seen[1].method, "POST");
  // A POST without a body still states a length of 0, which tells the server that nothing follows
  // the head.
  EXPECT_EQ(seen[1].header("content-length"), "0");
  EXPECT_FALSE(seen[1].has_header("content-type"));  // none made up
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
}

TEST_P(HttpClient, refuses_a_header_value_that_would_break_the_request) {
  FakeServer server;
  auto c = client();
  Request r = get(server.url("/"));
  // Written out as it stands, the line break would end X-Evil and start a second field,
  // X-Injected. The request must fail before anything is sent, hence the count of 0 below.
  r.headers.push_back({"X-Evil", "a\r\nX-Injected: 1"});
  auto e = failed(runtime::block_on(c->fetch(r)));
  EXPECT_EQ(e.kind, ErrorKind::other);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_P(HttpClient, a_refused_connection_is_a_connect_error) {
  FakeServer server;
  // Taken while the server still runs; after stop() nothing listens on that port and the
  // connection is refused.
  std::string url = server.url("/");
  server.stop();
  auto c = client();
  EXPECT_EQ(failed(runtime::block_on(c->fetch(get(url)))).kind, ErrorKind::connect);
}

TEST_P(HttpClient, an_unknown_host_is_a_connect_error) {
  auto c = client();
  // The .invalid domain is reserved and does not resolve. A failed lookup counts as a connect
  // error, just like a refused connection.
  EXPECT_EQ(failed(runtime::block_on(c->fetch(get("http://zelto-test.invalid/")))).kind, ErrorKind::connect);
}

// A listening socket whose accept queue is full and never taken from: the kernel drops every
// further SYN, so a connection to it neither stands nor is refused.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one. getsockname writes it back into this
    // same structure, which the loop below then uses as its target.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connect until one hangs: the queue is full from then on.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // Kept open until the destructor: these connections are what fills the queue.
      held_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd p{c, POLLOUT, 0};
      // The connect does not block, so poll shows how it went: writable means that it ended and
      // the next one is tried, while 200 ms of silence means that the kernel dropped the SYN and
      // the queue is full.
      if (::poll(&p, 1, 200) == 0) return;
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  ~FullListener() {
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
};

TEST_P(HttpClient, a_connection_that_never_stands_ends_at_the_first_time_out) {
  // own is the time-out of the request itself and kind names the limit expected to end it. With a
  // connect time-out of 300 ms, no limit of its own or one of 30 s ends as connect; with 30 s for
  // connecting and 200 ms of its own it ends as timeout.
  struct Case {
    std::optional<std::chrono::milliseconds> own;
    ErrorKind kind;
  } cases[] = {
      {std::nullopt, ErrorKind::connect},  // the connect time-out
      {30s, ErrorKind::connect},           // ends before the request's own
      {200ms, ErrorKind::timeout},         // the request's own ends first
  };
  FullListener listener;
  for (const auto& one : cases) {
    Options options;
    options.connect_timeout = 300ms;
    // Moves the connect time-out far behind the request's 200 ms, so that the two cannot finish
    // close together.
    if (one.kind == ErrorKind::timeout) options.connect_timeout = 30s;
    auto c = client(std::move(options));
    Request r = get(listener.url());
    r.timeout = one.own;
    // Prints the case's own time-out in milliseconds on failure, or -1 where it has none.
    EXPECT_EQ(failed(runtime::block_on(c->fetch(r))).kind, one.kind) << (one.own ? one.own->count() : -1);
  }
}

TEST_P(HttpClient, a_request_whose_own_time_out_runs_out_is_a_timeout) {
  FakeServer server;
  server.on("GET", "/slow", Reply::text("late").delay(10s));
  auto c = client();
  Request r = get(server.url("/slow"));
  // The connection stands at once here, so the connect time-out plays no part: the 300 ms run out
  // while waiting for an answer due after 10 s.
  r.timeout = 300ms;
  EXPECT_EQ(failed(runtime::block_on(c->fetch(r))).kind, ErrorKind::timeout);
}

TEST_P(HttpClient, reads_a_chunked_answer_whole) {
  FakeServer server;
  Reply reply = Reply::text("");
  reply.chunks = {"first,", "second,", "third"};
  server.on("GET", "/chunked", reply);
  auto c = client();
  auto r = ok(runtime::block_on(c->fetch(get(server.url("/chunked")))));
  EXPECT_EQ(r.body, "first,second,third");
  // The header is handed on as it came although the chunk framing is already gone from the body,
  // so a caller must not undo the chunks again.
  EXPECT_EQ(find_header(r.headers, "transfer-encoding"), "chunked");
}

TEST_P(HttpClient, an_answer_that_breaks_off_mid_body_fails_its_pipe) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    FakeServer server;
    Reply reply = Reply::generated(1 << 20);
    reply.chunked = chunked;
    reply.compress = false;
    // The server promises 1 MiB and closes after 1000 bytes. With a length, the body is then too
    // short; chunked, the closing zero chunk is missing. Compression is off so that the body goes
    // out at its full size.
    reply.close_after_body_bytes = 1000;
    server.on("GET", "/broken", reply);
    auto c = client();
    // send() returns once the head is in, so it succeeds with status 200. The break shows later,
    // when the pipe is read.
    auto sent = runtime::block_on(c->send(get(server.url("/broken"))));
    ASSERT_TRUE(std::holds_alternative<Response>(sent));
    auto& response = std::get<Response>(sent);
    EXPECT_EQ(response.status, 200u);
    auto body = runtime::block_on(read_all(*response.body));
    ASSERT_TRUE(std::holds_alternative<Error>(body));
    EXPECT_EQ(std::get<Error>(body).kind, ErrorKind::other);
  }
}

TEST_P(HttpClient, passes_compressed_bytes_through_unless_asked_to_decode) {
  FakeServer server;
  std::string text(20000, 'z');
  server.on("GET", "/page", Reply::html(text));
  auto c = client();

  // The caller names the encoding itself and does not ask for decoding, so it gets the gzip bytes
  // untouched, with Content-Encoding and Content-Length still describing them.
  Request raw = get(server.url("/page"));
  raw.headers.push_back({"Accept-Encoding", "gzip"});
  auto passed = ok(runtime::block_on(c->fetch(raw)));
  EXPECT_EQ(find_header(passed.headers, "content-encoding"), "gzip");
  ASSERT_GE(passed.body.size(), 2u);
  EXPECT_EQ(passed.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(find_header(passed.headers, "content-length"), std::to_string(passed.body.size()));

  Request decoded = get(server.url("/page"));
  decoded.decode_compression = true;
  auto plain = ok(runtime::block_on(c->fetch(decoded)));
  EXPECT_EQ(plain.body, text);
  // Both headers describe the compressed bytes and would be wrong for the decoded text, so
  // decoding removes them.
  EXPECT_FALSE(find_header(plain.headers, "content-encoding"));
  EXPECT_FALSE(find_header(plain.headers, "content-length"));

  auto none = ok(runtime::block_on(c->fetch(get(server.url("/page")))));
  EXPECT_EQ(none.body, text);

  ASSERT_TRUE(server.wait_for_requests(3));
  auto seen = server.requests();
  EXPECT_NE(seen[1].header("accept-encoding").value_or("").find("gzip"), std::string::npos);
  // Without either wish the client offers no encoding at all, and the server answers with plain
  // text.
  EXPECT_FALSE(seen[2].has_header("accept-encoding"));
}

TEST_P(HttpClient, a_slow_reader_holds_back_a_large_answer) {
  constexpr std::uint64_t size = 64ull << 20;
  FakeServer server;
  server.on("GET", "/download", Reply::generated(size));
  Options options;
  // The pipe may hold 256 KiB of an answer of 64 MiB, so most of it has to wait at the server
  // until somebody reads.
  options.body_capacity = 256 * 1024;
  auto c = client(options);
  auto sent = runtime::block_on(c->send(get(server.url("/download"))));
  ASSERT_TRUE(std::holds_alternative<Response>(sent));
  auto pipe = std::get<Response>(sent).body;
  auto rss_before = zelto::testing::resident_bytes();

  // Nobody reads for a while: the transfer must pause, not fill memory.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(pipe->buffered(), pipe->capacity());
  // The 16 MiB of slack allow for other growth of the process and are still far below the 64 MiB
  // that an unpaused transfer could take up.
  EXPECT_LT(zelto::testing::resident_bytes(), rss_before + (16u << 20));

  std::uint64_t total = 0;
  std::size_t most_buffered = 0;
  bool bytes_right = true;
  for (;;) {
    most_buffered = std::max(most_buffered, pipe->buffered());
    auto next = runtime::block_on(pipe->read());
    ASSERT_TRUE(std::holds_alternative<std::string>(next)) << std::get<Error>(next).message;
    auto& bytes = std::get<std::string>(next);
    // An empty string marks the end of the body; a failure would have come as an Error and stopped
    // the test above.
    if (bytes.empty()) break;
    // Samples every 4093rd byte of each piece. The expected byte is computed from its position in
    // the whole download, so a lost, repeated or swapped piece shows up even when the total is
    // right.
    for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes_right &= bytes[i] == testing::generated_byte(total + i);
    total += bytes.size();
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(bytes_right);
  EXPECT_LE(most_buffered, pipe->capacity());
}

TEST_P(HttpClient, dropping_an_answer_body_ends_the_transfer) {
  FakeServer server;
  server.on("GET", "/download", Reply::generated(64ull << 20));
  auto c = client();
  {
    // The response and its unread pipe die at the end of this block while the client lives on, so
    // it is the dropped body, not the client's end, that must close the connection.
    auto sent = runtime::block_on(c->send(get(server.url("/download"))));
    ASSERT_TRUE(std::holds_alternative<Response>(sent));
  }
  EXPECT_TRUE(server.wait_for_connections_open(0));
}

// Parameters are taken by value because the coroutine runs on after its caller has moved on. A
// refused write means that nobody takes the body any more, and the writer leaves without ending
// the pipe.
asio::awaitable<void> write_pieces(std::shared_ptr<BodyPipe> pipe, std::string piece, int count, bool fail) {
  for (int i = 0; i < count; ++i)
    if (!co_await pipe->write(piece)) co_return;
  if (fail) pipe->fail("page went away");
  else pipe->finish();
}

TEST_P(HttpClient, streams_a_request_body_as_it_is_written) {
  FakeServer server;
  server.on("POST", "/uploads", Reply::json("{}", 201));
  auto c = client();
  // Smaller than a single piece of 64 KiB, so the 2 MiB of the whole body cannot gather in the
  // pipe: the writer gets on only as the upload drains it.
  auto pipe = BodyPipe::create(16 * 1024);
  Request r = get(server.url("/uploads"));
  r.method = "POST";
  r.body_stream = pipe;
  std::string piece(64 * 1024, 'u');
  runtime::spawn(write_pieces(pipe, piece, 32, false));
  // Drops the test's own hold on the pipe, leaving it to the writer and the request.
  pipe.reset();
  auto response = ok(runtime::block_on(c->fetch(r)));
  EXPECT_EQ(response.status, 201u);
  ASSERT_TRUE(server.wait_for_requests(1));
  auto seen = server.requests()[0];
  EXPECT_EQ(seen.body.size(), 32u * piece.size());
  // The length is unknown when the head goes out, so the body must be chunked.
  EXPECT_EQ(seen.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(seen.has_header("expect"));
}

TEST_P(HttpClient, a_request_body_that_breaks_off_fails_the_exchange) {
  FakeServer server;
  server.on("POST", "/uploads", Reply::json("{}", 201));
  auto c = client();
  auto pipe = BodyPipe::create(16 * 1024);
  Request r = get(server.url("/uploads"));
  r.method = "POST";
  r.body_stream = pipe;
  // Three pieces of 1000 bytes are less than the pipe's capacity, so the failure after them is
  // what breaks the body off. It must not pass for a normal end, or the server would accept a cut
  // upload.
  runtime::spawn(write_pieces(pipe, std::string(1000, 'u'), 3, true));
  pipe.reset();
  EXPECT_EQ(failed(runtime::block_on(c->fetch(r))).kind, ErrorKind::other);
}

// A body all here and ended is taken at once; one still coming, failed or too long is left
// to the reader as it was.
TEST(BodyPipe, take_whole_takes_only_an_ended_body_within_the_limit) {
  // Pushing into the core directly leaves the test in control of what has arrived at each step,
  // with no writer running beside it.
  auto pipe = BodyPipe::create(1024);
  auto& core = *pipe->core();
  core.try_push(std::string("abc"), nullptr);
  core.try_push(std::string("def"), nullptr);
  EXPECT_FALSE(pipe->take_whole());
  core.finish();
  // The body has 6 bytes: a limit of 5 refuses it and leaves it in place, a limit of 6 takes it.
  // The two pieces come out joined.
  EXPECT_FALSE(pipe->take_whole(5));
  EXPECT_EQ(pipe->take_whole(6), "abcdef");
  EXPECT_EQ(std::get<std::string>(runtime::block_on(pipe->read())), "");  // the end

  auto broken = BodyPipe::create(1024);
  broken->core()->try_push(std::string("x"), nullptr);
  broken->core()->fail("broke off");
  EXPECT_FALSE(broken->take_whole());
  // Bytes that arrived before the failure can still be read; the error follows after them.
  // take_whole refuses such a body because it would hide that it is incomplete.
  EXPECT_EQ(std::get<std::string>(runtime::block_on(broken->read())), "x");
  EXPECT_TRUE(std::holds_alternative<Error>(runtime::block_on(broken->read())));
}

// A pipe made from a whole body answers every call as a pipe that was given that body and ended.
TEST(BodyPipe, a_whole_body_behaves_as_an_ended_pipe_of_the_same_bytes) {
  enum class Op { read, take_short, take_any, close, write, pull_from_core };
  // Turns the outcome of an operation into text, so that two pipes can be compared with one check
  // and an error, an end and a refusal stay distinct.
  auto apply = [](BodyPipe& pipe, Op op) -> std::string {
    switch (op) {
      case Op::read:
      case Op::take_short:
      case Op::take_any: {
        if (op != Op::read) {
          // The limit of 3 refuses "abcdef" but lets the empty body through, which gives both
          // results of a limited take.
          auto taken = pipe.take_whole(op == Op::take_short ? 3 : SIZE_MAX);
          return taken ? "took " + *taken : "none";
        }
        auto next = runtime::block_on(pipe.read());
        if (auto* error = std::get_if<Error>(&next)) return "error " + error->message;
        return "read " + std::get<std::string>(next);
      }
      case Op::close: pipe.close(); return "closed";
      case Op::write: return runtime::block_on(pipe.write("more")) ? "written" : "refused";
      case Op::pull_from_core: {
        // Three bytes are half of "abcdef", so a pull leaves a rest for the reads after it. Just
        // the first pulled.size bytes of the buffer are looked at.
        char out[3];
        auto pulled = pipe.core()->try_pull(out, sizeof out, nullptr);
        return std::to_string(static_cast<int>(pulled.state)) + " " + std::string(out, pulled.size);
      }
    }
    return {};
  };
  const std::vector<std::vector<Op>> cases = {
      {Op::read, Op::read, Op::read},
      {Op::take_short, Op::take_any, Op::read},
      {Op::close, Op::read, Op::take_any},
      {Op::write, Op::read},
      {Op::pull_from_core, Op::read, Op::read},
      {Op::read, Op::close, Op::read},
  };
  for (std::string bytes : {"", "abcdef"}) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      // A fresh pair for each case, since the operations use the pipes up.
      auto ended = BodyPipe::create(1024);
      if (!bytes.empty()) ended->core()->try_push(std::string(bytes), nullptr);
      ended->core()->finish();
      BodyPipe whole(bytes);
      for (Op op : cases[c]) {
        SCOPED_TRACE(::testing::Message() << "body \"" << bytes << "\", case " << c << ", operation " << int(op));
        // Compared before each operation, so a difference in what the previous one left behind is
        // caught even if its result was the same.
        EXPECT_EQ(whole.buffered(), ended->buffered());
        EXPECT_EQ(apply(whole, op), apply(*ended, op));
      }
    }
  }
}

// Two exchanges one after the other from one task, as a page's connection makes them;
// true when both answered and neither left the task's worker thread.
asio::awaitable<bool> fetch_twice_on_one_thread(std::shared_ptr<Client> c, std::string first, std::string second) {
  // Noted before the first exchange; after each one the coroutine must resume on this same thread.
  auto thread = std::this_thread::get_id();
  bool same = true;
  for (auto* url : {&first, &second}) {
    Request r;
    r.url = *url;
    auto result = co_await c->fetch(std::move(r));
    if (std::holds_alternative<Error>(result)) co_return false;
    same = same && std::this_thread::get_id() == thread;
  }
  co_return same;
}

TEST_P(HttpClient, reuses_the_connection_for_sequential_requests_and_stays_on_the_callers_thread) {
  FakeServer server;
  server.on("GET", "*", Reply::text("hi"));
  auto c = client();
  // Both requests come from one task, because separate tasks could land on different workers,
  // which do not share kept-alive connections.
  EXPECT_TRUE(runtime::block_on(fetch_twice_on_one_thread(c, server.url("/a"), server.url("/b"))));
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.requests()[0].connection_id, server.requests()[1].connection_id);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_P(HttpClient, cancelling_the_caller_aborts_a_request_in_flight) {
  FakeServer server;
  server.on("GET", "/slow", Reply::text("late").delay(30s));
  auto c = client();
  std::atomic<bool> finished{false};
  // The lambda captures nothing and gets its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this statement
  // ends. finished is a reference, which holds because the test waits for the task to be done.
  auto task = runtime::spawn([](std::shared_ptr<Client> c, std::string url, std::atomic<bool>& finished)
                                 -> asio::awaitable<void> {
    co_await c->fetch(get(url));
    finished = true;
  }(c, server.url("/slow"), finished));
  // Makes sure that the request is out before the cancel, so that an exchange in flight is aborted
  // and not one yet to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  task.cancel();
  while (!task.done()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(finished);  // the task unwound at the request
}

TEST_F(ThroughProxy, goes_through_the_proxy_of_the_environment) {
  // The target host does not resolve, so an answer can come by way of the proxy alone. The proxy
  // must get the full URL as its target, since that is how it learns the host.
  FakeServer proxy;  // answers the absolute-form request itself
  proxy.on("GET", "*", Reply::text("via proxy"));
  home.set_env("http_proxy", proxy.url());
  auto c = client();
  Request r = get("http://tasks.zelto-test.invalid/api/health");
  r.headers.push_back({"x-fake-status", "200"});
  auto response = ok(runtime::block_on(c->fetch(r)));
  EXPECT_EQ(response.status, 200u);
  ASSERT_TRUE(proxy.wait_for_requests(1));
  EXPECT_EQ(proxy.requests()[0].target, "http://tasks.zelto-test.invalid/api/health");
}

TEST_F(ThroughProxy, verifies_an_https_proxy_against_the_trusted_roots) {
  FakeServer proxy(FakeServerOptions{.tls = true});
  proxy.on("GET", "*", Reply::text("via proxy"));
  home.set_env("http_proxy", proxy.url());
  Request r = get("http://tasks.zelto-test.invalid/api/health");
  r.headers.push_back({"x-fake-status", "200"});
  // The temporary client lives to the end of the full expression, and so until block_on has
  // returned.
  auto response = ok(runtime::block_on(client()->fetch(r)));
  EXPECT_EQ(response.body, "via proxy");

  std::ifstream file("/etc/ssl/certs/ca-certificates.crt");
  std::string system_roots((std::istreambuf_iterator<char>(file)), {});
  Options narrow;
  // Replaces the default roots with the system's, which do not vouch for the test proxy. The same
  // request that just went through must now fail.
  narrow.trusted_roots = system_roots;
  EXPECT_EQ(failed(runtime::block_on(client(narrow)->fetch(r))).kind, ErrorKind::other);
  EXPECT_EQ(proxy.requests().size(), 1u);  // nothing went to the proxy it could not verify
}

TEST_P(HttpClient, verifies_tls_against_the_trusted_roots) {
  FakeServer server(FakeServerOptions{.tls = true});
  server.on("GET", "/api/health", Reply::json("{}"));
  auto c = client();
  auto r = ok(runtime::block_on(c->fetch(get(server.url("/api/health")))));
  EXPECT_EQ(r.status, 200u);

  // The system's roots do not know the test authority.
  std::ifstream file("/etc/ssl/certs/ca-certificates.crt");
  std::string system_roots((std::istreambuf_iterator<char>(file)), {});
  Options narrow;
  narrow.trusted_roots = system_roots;
  auto strict = client(narrow);
  // A certificate failure is not a missing connection: callers must not go offline on it.
  EXPECT_EQ(failed(runtime::block_on(strict->fetch(get(server.url("/api/health"))))).kind, ErrorKind::other);
}

TEST_P(HttpClient, checks_the_servers_name_against_its_certificate) {
  // The certificate names localhost and 127.0.0.1; 127.0.0.2 is the same machine under a
  // name it does not carry.
  FakeServer named(FakeServerOptions{.tls = true});
  named.on("GET", "/api/health", Reply::json("{}"));
  auto c = client();
  auto by_name = "https://localhost:" + std::to_string(named.port()) + "/api/health";
  EXPECT_EQ(ok(runtime::block_on(c->fetch(get(by_name)))).status, 200u);

  FakeServer other(FakeServerOptions{.tls = true, .address = "127.0.0.2"});
  other.on("GET", "/api/health", Reply::json("{}"));
  // The client and its roots are the ones that just accepted the first server, so the name is what
  // fails here. The handshake ends before a request is sent, hence the count of 0.
  EXPECT_EQ(failed(runtime::block_on(c->fetch(get(other.url("/api/health"))))).kind, ErrorKind::other);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_P(HttpClient, decodes_every_encoding_it_asks_for_chunked_or_not) {
  std::string text;
  // Numbered lines make each stretch of the text different, so a piece decoded twice or out of
  // place changes the result.
  for (int i = 0; text.size() < 100'000; ++i) text += "line " + std::to_string(i) + " of the board\n";
  for (std::string encoding : {"gzip", "br", "zstd"}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(encoding + (chunked ? ", chunked" : ", with a length"));
      FakeServer server;
      Reply reply = Reply::json(text);
      reply.encodings = {encoding};
      reply.chunked = chunked;
      server.on("GET", "/api/boards/1", reply);
      Request r = get(server.url("/api/boards/1"));
      r.decode_compression = true;
      auto plain = ok(runtime::block_on(client()->fetch(r)));
      // The size is compared first and the content as a plain bool, so that a failure does not
      // print 100,000 characters.
      EXPECT_EQ(plain.body.size(), text.size());
      EXPECT_TRUE(plain.body == text);
      EXPECT_FALSE(find_header(plain.headers, "content-encoding"));
    }
  }
}

TEST_P(HttpClient, a_compressed_body_that_does_not_decode_fails_its_pipe) {
  std::string whole = testing::compress("gzip", std::string(50'000, 'q'));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first body is wrong from its first byte. The second starts as a valid stream and stops
  // halfway, so just its missing end gives it away.
  for (const auto& c : {Case{"corrupt", "not gzip at all, nor deflate"},
                        Case{"cut short", whole.substr(0, whole.size() / 2)}}) {
    SCOPED_TRACE(c.name);
    // libcurl hands back a gzip stream that ends early as if it were whole.
    if (GetParam() == Way::curl && std::string_view(c.name) == "cut short") continue;
    FakeServer server;
    server.on("GET", "/api/boards/1", Reply::json(c.bytes).header("Content-Encoding", "gzip"));
    Request r = get(server.url("/api/boards/1"));
    r.decode_compression = true;
    // fetch() reads the body to its end, so a failure of the pipe comes out as the error of the
    // whole call.
    EXPECT_EQ(failed(runtime::block_on(client()->fetch(r))).kind, ErrorKind::other);
  }
}

TEST_P(HttpClient, a_time_out_that_runs_out_during_the_body_fails_it) {
  FakeServer server;
  Reply reply = Reply::text("");
  reply.chunks = {"first,", "never"};
  // The head and the first chunk come without this wait, so send() succeeds; the 300 ms then run
  // out during the 30 s before the second chunk. The request's time-out therefore covers the body,
  // not just the wait for the head.
  reply.delay_between_chunks = 30s;
  server.on("GET", "/slow-body", reply);
  Request r = get(server.url("/slow-body"));
  r.timeout = 300ms;
  auto sent = runtime::block_on(client()->send(r));
  ASSERT_TRUE(std::holds_alternative<Response>(sent));
  auto body = runtime::block_on(read_all(*std::get<Response>(sent).body));
  ASSERT_TRUE(std::holds_alternative<Error>(body));
}

// Runs `task` on the first worker, whose kept-alive connections it then shares with the
// tasks run there before it.
template <typename T>
T on_first_worker(asio::awaitable<T> task) {
  // Shared with the completion handler, which runs on the worker. The calling thread blocks on the
  // future, so this must not be called from that worker itself: the task could then never run.
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  asio::co_spawn(runtime::worker_io(0), std::move(task), [promise](std::exception_ptr error, T value) {
    // An exception of the task is carried over and thrown again by get() in the test's thread.
    if (error) promise->set_exception(error);
    else promise->set_value(std::move(value));
  });
  return result.get();
}

TEST_P(HttpClient, a_kept_alive_connection_the_server_closed_is_replaced) {
  // Closed while idle, as servers drop idle connections; or closed only as the next request
  // came, which no check beforehand can see: either way the request goes out once more.
  // libcurl, which now only carries proxied requests, retries by rules of its own that lose
  // the race with a reset under load now and then.
  if (GetParam() == Way::curl) GTEST_SKIP() << "libcurl's own retry rules";
  auto c = client();
  // Long enough for a new connection's request to come in first on a loaded machine; the
  // test waits for the kept-alive one to be closed.
  FakeServer idle_closing(FakeServerOptions{.idle_timeout = 1000ms});
  idle_closing.on("GET", "*", Reply::text("hi"));
  EXPECT_EQ(ok(on_first_worker(c->fetch(get(idle_closing.url("/a"))))).body, "hi");
  ASSERT_TRUE(idle_closing.wait_for_connections_open(0));
  EXPECT_EQ(ok(on_first_worker(c->fetch(get(idle_closing.url("/b"))))).body, "hi");
  // One connection for each request: the first was closed while idle, and the second request
  // opened its own.
  EXPECT_EQ(idle_closing.connections_accepted(), 2u);

  FakeServer dropping;
  dropping.on("*", "*", Reply::text("hi"));
  // Answers the first POST to /c by dropping the connection; the standing rule above answers the
  // repeat.
  dropping.once("POST", "/c", Reply::dropped());
  Request change = get(dropping.url("/c"));
  change.method = "POST";
  change.body = R"({"title":"x"})";
  // Leaves a kept-alive connection behind, so that the POST goes out on a used one. On a new
  // connection the drop would be final.
  EXPECT_EQ(ok(on_first_worker(c->fetch(get(dropping.url("/warm-up"))))).body, "hi");
  EXPECT_EQ(ok(on_first_worker(c->fetch(change))).body, "hi");
  // The warm-up, the POST that was dropped and its repeat. The repeat must carry the body again,
  // although it had already been sent once.
  ASSERT_TRUE(dropping.wait_for_requests(3));
  auto seen = dropping.requests();
  EXPECT_EQ(seen[1].connection_id, seen[0].connection_id);  // the kept-alive one, dropped
  EXPECT_NE(seen[2].connection_id, seen[1].connection_id);
  EXPECT_EQ(seen[2].body, R"({"title":"x"})");
  EXPECT_EQ(dropping.connections_accepted(), 2u);
}

// A server that answers each request, on whichever connection it comes, with the next of the
// answers it was given, byte for byte; and closes a connection after an answer marked so.
class RawServer {
 public:
  // The bytes go out as they are, so status line, headers and framing are the test's own business.
  struct Answer {
    std::string bytes;
    bool then_close = false;
  };
  // The socket is bound and listening before the constructor returns, so url() works at once and
  // an early connection waits in the queue. The threads start in the body, after every member they
  // use has been initialised.
  explicit RawServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        // The destructor's shutdown of the listener makes accept fail, and that is how this thread
        // learns to stop.
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        open_.push_back(fd);  // before its thread runs, so that the destructor ends it surely
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Must come before the walk over open_: once the acceptor has ended, no socket or thread can
    // be added behind the destructor's back.
    acceptor_.join();
    {
      // The lock covers the shutdowns and is let go before the joins, because serve() takes it on
      // its way out. Shutting down rather than closing wakes a blocked recv and leaves the close
      // to the connection's own thread.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.join();  // no new ones: the acceptor is gone
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int accepted() const { return accepted_; }

 private:
  // Takes a request to end at its blank line and reads no body, so tests must send it requests
  // without one. Bytes after the blank line stay in pending as the start of the next request.
  void serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      pending.erase(0, end + 4);
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        // With no answers left the connection is closed, so a client that sends too many requests
        // gets an error and does not hang.
        if (next_ == answers_.size()) break;
        answer = answers_[next_++];
      }
      ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
      if (answer.then_close) break;
    }
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has been closed and given to something else.
    std::erase(open_, fd);
    ::close(fd);
  }

  std::vector<Answer> answers_;
  // Shared by all connections and guarded by mutex_: the second request gets the second answer
  // even if it comes on a new connection.
  std::size_t next_ = 0;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// What frames an answer decides what the client reads of it, and whether the connection then
// carries the next request. The server keeps every connection open that it may: a client that
// reused one it should not have would be seen taking the next answer on it.
TEST_P(HttpClient, the_answers_framing_decides_its_body_and_the_connections_reuse) {
  // server_closes makes the server end the connection after the answer; reused says whether the
  // second request is expected on the same connection.
  struct Case {
    std::string name, method, answer;
    bool server_closes;
    std::string body;
    bool reused;
  };
  // Completes a head that is still open: it adds the length and the blank line, then the body.
  const std::string hi = "Content-Length: 2\r\n\r\nhi";
  // HTTP/1.1 keeps a connection unless told to close it, HTTP/1.0 the other way round. A 204, a
  // 304 and the answer to HEAD have no body whatever length they state: waiting for the 10 or 100
  // bytes would hang or swallow the next answer. With neither a length nor chunks, the close
  // itself marks the end of the body.
  const std::vector<Case> cases = {
      {"1.1 with a length", "GET", "HTTP/1.1 200 OK\r\n" + hi, false, "hi", true},
      {"1.1 closed", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n" + hi, false, "hi", false},
      {"1.0", "GET", "HTTP/1.0 200 OK\r\n" + hi, false, "hi", false},
      {"1.0 kept alive", "GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + hi, false, "hi", true},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, "", true},
      {"not modified with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, "",
       true},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, "", true},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, "hi",
       true},
      {"to the end of the connection", "GET", "HTTP/1.1 200 OK\r\n\r\nhi", true, "hi", false},
      {"a folded field", "GET", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\n" + hi, false, "hi", true},
      {"two equal lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + hi, false, "hi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.answer, c.server_closes}, {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"}});
    auto cl = client();
    Request first = get(server.url("/first"));
    first.method = c.method;
    EXPECT_EQ(ok(on_first_worker(cl->fetch(first))).body, c.body);
    // Reading "next" shows that the first answer was consumed exactly: a byte too many or too few
    // would spoil the start of this one.
    EXPECT_EQ(ok(on_first_worker(cl->fetch(get(server.url("/second"))))).body, "next");
    EXPECT_EQ(server.accepted(), c.reused ? 1 : 2);
  }
}

TEST_P(HttpClient, a_new_connection_closed_without_an_answer_is_not_tried_again) {
  FakeServer server;
  server.on("POST", "/api/boards", Reply::json("{}", 201));
  // A second try would get the 201 of the standing rule, so it would show as a success and as a
  // count of 2.
  server.once("POST", "/api/boards", Reply::dropped());
  Request r = get(server.url("/api/boards"));
  r.method = "POST";
  r.body = "{}";
  // Unlike on a kept-alive connection, a close here cannot be put down to idleness, so the request
  // may have been acted on and is not repeated.
  EXPECT_EQ(failed(runtime::block_on(client()->fetch(r))).kind, ErrorKind::other);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ThroughProxy, a_request_the_proxy_rule_exempts_goes_direct) {
  FakeServer proxy, server;
  proxy.on("GET", "*", Reply::text("via proxy"));
  server.on("GET", "/api/health", Reply::text("direct"));
  home.set_env("http_proxy", proxy.url());
  // Exempts the server by its address. The proxy answers any GET with another text, so the body
  // tells which way the request went.
  home.set_env("no_proxy", "127.0.0.1");
  EXPECT_EQ(ok(runtime::block_on(client()->fetch(get(server.url("/api/health"))))).body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);
}

// ---- the proxy rule ----------------------------------------------------------------------

struct ProxyCase {
  // Doubles as the name of the test instance, so it must be unique and hold nothing but letters,
  // digits and underscores.
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  const char* scheme;
  const char* host;
  // An empty string stands for a direct connection.
  const char* expected;
};
// googletest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyRule : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyRule, picks_the_proxy_the_environment_names) {
  const auto& c = GetParam();
  // The rule reads its variables through this lookup, so the cases leave the real environment
  // alone. A name not listed is unset, which differs from one listed with an empty value.
  auto env = ProxyEnvironment::from([&](const char* name) -> std::optional<std::string> {
    for (auto& [k, v] : c.env)
      if (std::string_view(k) == name) return std::string(v);
    return std::nullopt;
  });
  EXPECT_EQ(env.proxy_for(c.scheme, c.host), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyRule, ::testing::Values(
    ProxyCase{"none", {}, "https", "a.example", ""},
    ProxyCase{"http_upper", {{"HTTP_PROXY", "http://p:1"}}, "http", "a.example", "http://p:1"},
    ProxyCase{"http_lower", {{"http_proxy", "http://p:2"}}, "http", "a.example", "http://p:2"},
    ProxyCase{"upper_before_lower", {{"HTTP_PROXY", "http://u"}, {"http_proxy", "http://l"}}, "http", "a", "http://u"},
    ProxyCase{"http_proxy_not_for_https", {{"HTTP_PROXY", "http://p:1"}}, "https", "a.example", ""},
    ProxyCase{"https_proxy", {{"https_proxy", "http://s:3"}}, "https", "a.example", "http://s:3"},
    ProxyCase{"all_proxy_for_both", {{"ALL_PROXY", "socks5://all:4"}}, "http", "a.example", "socks5://all:4"},
    ProxyCase{"specific_before_all", {{"ALL_PROXY", "http://all"}, {"HTTPS_PROXY", "http://s"}}, "https", "a", "http://s"},
    ProxyCase{"empty_value_is_unset", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l"}}, "https", "a", "http://l"},
    ProxyCase{"cgi_ignores_http_proxy", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil"}}, "http", "a", ""},
    ProxyCase{"cgi_keeps_lower_case", {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://l"}}, "http", "a", "http://l"},
    ProxyCase{"cgi_keeps_https_proxy", {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://s"}}, "https", "a", "http://s"},
    ProxyCase{"no_proxy_domain", {{"HTTPS_PROXY", "http://s"}, {"NO_PROXY", "example.org"}}, "https", "tasks.example.org", ""},
    ProxyCase{"no_proxy_exact", {{"HTTPS_PROXY", "http://s"}, {"NO_PROXY", "example.org"}}, "https", "example.org", ""},
    ProxyCase{"no_proxy_leading_dot", {{"HTTPS_PROXY", "http://s"}, {"no_proxy", ".example.org"}}, "https", "a.example.org", ""},
    ProxyCase{"no_proxy_not_a_suffix_of_label", {{"HTTPS_PROXY", "http://s"}, {"NO_PROXY", "example.org"}}, "https", "badexample.org", "http://s"},
    ProxyCase{"no_proxy_list_with_spaces", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "a.test, localhost ,b.test"}}, "http", "localhost", ""},
    ProxyCase{"no_proxy_case_insensitive", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "Example.ORG"}}, "http", "TASKS.example.org", ""},
    ProxyCase{"no_proxy_star", {{"ALL_PROXY", "http://p"}, {"NO_PROXY", "*"}}, "https", "anything", ""},
    ProxyCase{"no_proxy_ip", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "127.0.0.1"}}, "http", "127.0.0.1", ""},
    ProxyCase{"no_proxy_cidr", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.20.30.40", ""},
    ProxyCase{"no_proxy_cidr_outside", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "11.0.0.1", "http://p"},
    ProxyCase{"no_proxy_ipv6", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "::1"}}, "http", "[::1]", ""},
    ProxyCase{"no_proxy_ipv6_cidr", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "fd00::/8"}}, "http", "[fd12::5]", ""},
    ProxyCase{"no_proxy_other_host", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "localhost"}}, "http", "example.org", "http://p"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::http
