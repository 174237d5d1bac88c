/*
 * Runs an HTTP/1.1 and WebSocket server on a thread of its own, with answers set by the test.
 * accept_loop starts a coroutine per connection; a request is read, recorded, matched against the
 * routes and then answered by write_reply or handed to a WebSocket peer. The test thread and the
 * coroutines share routes, log, sockets and counters under one mutex, with a notify after changes
 * that a test can wait for. Sockets, timers and closers belong to the server thread, so stop() and
 * restart() post their work there; that thread keeps running between the two.
 */
#include "support/fake_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "support/compression.hpp"
#include "support/ws_peer.hpp"

namespace zelto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using detail::split_list;
using detail::tuple_awaitable;

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's text, valid as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the first match when a field is repeated; headers_named collects them all.
std::optional<std::string> find_field(const std::vector<HeaderField>& headers,
                                      std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Beast answers "<unknown-status>" for codes it has no name for, such as 299; the status line then
// says "Status".
std::string reason_phrase(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "Status";
  return std::string(reason);
}

// The encoding to use, from the server's preference and the request's Accept-Encoding.
std::optional<std::string> choose_encoding(const Reply& reply, const RecordedRequest& request) {
  // A request without the field gets the body unencoded.
  auto accept = request.header("Accept-Encoding");
  if (!accept) return std::nullopt;
  std::map<std::string, bool> accepted;
  for (const auto& item : split_list(*accept)) {
    std::string_view view = item;
    auto semi = view.find(';');
    std::string name(trim(view.substr(0, semi)));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    bool zero = false;
    if (semi != std::string_view::npos) {
      auto params = trim(view.substr(semi + 1));
      if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        // A weight that is no number leaves `zero` false, so the encoding counts as accepted.
        // "q=0.5" is accepted too; just zero and below refuse.
        try {
          zero = std::stod(std::string(params.substr(2))) <= 0.0;
        } catch (...) {
        }
      }
    }
    // If a name is listed twice, the later entry wins.
    accepted[name] = !zero;
  }
  // The reply's order decides, not the client's weights. A name listed by the client beats the
  // star: with "gzip;q=0, *" gzip is refused, while br is accepted through the star.
  for (const auto& encoding : reply.encodings) {
    auto it = accepted.find(encoding);
    if (it != accepted.end() ? it->second : accepted.count("*") && accepted["*"]) return encoding;
  }
  return std::nullopt;
}

// HTTP gives 1xx, 204 and 304 answers no body, so write_reply sends neither length nor bytes for
// them.
bool status_has_body(unsigned status) {
  return !(status < 200 || status == 204 || status == 304);
}

// Yields a reply's body piece by piece, encoded when asked.
class BodySource {
 public:
  // Keeps a reference to `reply`, which must outlive this object.
  BodySource(const Reply& reply, std::optional<std::string> encoding) : reply_(reply) {
    if (encoding) compressor_ = Compressor::create(*encoding);
  }

  // The next piece; none at the end. Pieces may be empty when a compressor holds data back.
  std::optional<std::string> next() {
    if (finished_) return std::nullopt;
    auto raw = next_raw();
    if (!compressor_) {
      if (!raw) finished_ = true;
      return raw;
    }
    // The end of the raw body still yields one more piece, the rest the compressor held back. The
    // call after that returns none.
    if (!raw) {
      finished_ = true;
      return compressor_->feed({}, true);
    }
    return compressor_->feed(*raw, false);
  }

 private:
  std::optional<std::string> next_raw() {
    // Three kinds of body in order of precedence: generated bytes, then the list of chunks, then
    // the plain body.
    if (reply_.generated_size) {
      if (offset_ >= *reply_.generated_size) return std::nullopt;
      // At least one byte per piece, or a chunk size of 0 would yield empty pieces without end. A
      // size of 10 with chunks of 4 gives 4, 4 and 2.
      auto n = std::min<std::uint64_t>(std::max<std::size_t>(reply_.chunk_size, 1),
                                       *reply_.generated_size - offset_);
      std::string piece(n, '\0');
      for (std::uint64_t i = 0; i < n; ++i) piece[i] = generated_byte(offset_ + i);
      offset_ += n;
      return piece;
    }
    if (!reply_.chunks.empty()) {
      if (index_ >= reply_.chunks.size()) return std::nullopt;
      return reply_.chunks[index_++];
    }
    // Here the index just marks whether the body was handed out; an empty body ends at once,
    // without an empty piece.
    if (index_++ == 0 && !reply_.body.empty()) return reply_.body;
    return std::nullopt;
  }

  const Reply& reply_;
  std::unique_ptr<Compressor> compressor_;
  std::uint64_t offset_ = 0;
  std::size_t index_ = 0;
  bool finished_ = false;
};

// Builds the answer from the request's own x-fake- fields, so a client can steer the server
// without a route. A drop request overrides the rest, and a body size wins over an echo.
Reply autonomous_reply(const RecordedRequest& request) {
  auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
    auto v = request.header(name);
    if (!v) return std::nullopt;
    // stoull throws on text without leading digits and on overflow; the field is then treated as
    // absent.
    try {
      return std::stoull(*v);
    } catch (...) {
      return std::nullopt;
    }
  };
  if (request.has_header("x-fake-drop")) return Reply::dropped();
  Reply reply;
  reply.status = static_cast<unsigned>(number("x-fake-status").value_or(200));
  if (auto size = number("x-fake-body-size")) {
    reply.generated_size = *size;
    reply.header("Content-Type", "application/octet-stream");
  } else if (request.has_header("x-fake-echo")) {
    reply.body = request.body;
    reply.header("Content-Type", request.header("Content-Type").value_or("text/plain"));
  }
  if (request.has_header("x-fake-chunked")) reply.chunked = true;
  if (auto d = number("x-fake-delay-ms")) reply.delay_before_headers = std::chrono::milliseconds(*d);
  if (auto d = number("x-fake-chunk-delay-ms"))
    reply.delay_between_chunks = std::chrono::milliseconds(*d);
  if (auto n = number("x-fake-close-after")) reply.close_after_body_bytes = *n;
  if (request.has_header("x-fake-no-compress")) reply.compress = false;
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Small public helpers

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_field(headers, name);
}

std::vector<std::string> RecordedRequest::headers_named(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (iequals(h.name, name)) values.push_back(h.value);
  return values;
}

// Values go in as they are, without quoting or checks, and attributes that are not set are left
// out.
std::string SetCookie::str() const {
  std::string s = name + "=" + value;
  if (expires) s += "; Expires=" + *expires;
  if (max_age) s += "; Max-Age=" + std::to_string(*max_age);
  if (domain) s += "; Domain=" + *domain;
  if (path) s += "; Path=" + *path;
  if (secure) s += "; Secure";
  if (http_only) s += "; HttpOnly";
  if (same_site) s += "; SameSite=" + *same_site;
  return s;
}

Reply Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r.header("Content-Type", "application/json");
}

Reply Reply::text(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r.header("Content-Type", "text/plain; charset=utf-8");
}

Reply Reply::html(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r.header("Content-Type", "text/html; charset=utf-8");
}

Reply Reply::status_only(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::redirect(std::string location, unsigned status) {
  Reply r;
  r.status = status;
  return r.header("Location", std::move(location));
}

// Just the size is stored. BodySource makes the bytes piece by piece while sending, so a huge body
// is not held in memory as a whole.
Reply Reply::generated(std::uint64_t size) {
  Reply r;
  r.generated_size = size;
  return r.header("Content-Type", "application/octet-stream");
}

Reply Reply::dropped() {
  Reply r;
  r.drop_connection = true;
  return r;
}

// Appends without replacing, so repeated fields such as Set-Cookie are sent separately. Returns
// the reply itself for chaining.
Reply& Reply::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Reply& Reply::cookie(const SetCookie& c) { return header("Set-Cookie", c.str()); }

Reply& Reply::delay(std::chrono::milliseconds before_headers) {
  delay_before_headers = before_headers;
  return *this;
}

// The pattern slips by one digit every 65537 bytes, so neighbouring 64 KiB blocks differ and a
// lost or swapped one shows up in a comparison. Byte 17 is '1'; byte 65537 is '2', where a plain
// repeat of 16 digits would give '1'.
char generated_byte(std::uint64_t i) { return "0123456789abcdef"[(i + i / 65537) % 16]; }

std::string to_string(WsMessage::Kind kind) {
  switch (kind) {
    case WsMessage::Kind::text: return "text";
    case WsMessage::Kind::binary: return "binary";
    case WsMessage::Kind::ping: return "ping";
    case WsMessage::Kind::pong: return "pong";
    case WsMessage::Kind::close: return "close";
  }
  return "?";
}

// GoogleTest finds this by name when it prints a message in a failure. Payloads over 80 bytes
// appear as their size, to keep the output readable.
void PrintTo(const WsMessage& m, std::ostream* os) {
  *os << to_string(m.kind) << "(";
  if (m.kind == WsMessage::Kind::close) *os << m.close_code << ", ";
  if (m.payload.size() > 80)
    *os << m.payload.size() << " bytes";
  else
    *os << '"' << m.payload << '"';
  *os << ")";
}

// Empty items vanish: "a, ,b," gives "a" and "b". The items are copies, so they may outlive
// `value`.
std::vector<std::string> detail::split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

namespace {
// Relies on the source path the compiler recorded, so the source tree must still be there when the
// tests run.
std::filesystem::path tls_dir() {
  return std::filesystem::path(__FILE__).parent_path() / "tls";
}
}  // namespace

std::filesystem::path test_ca_path() { return tls_dir() / "ca.pem"; }
std::filesystem::path test_server_cert_path() { return tls_dir() / "server.pem"; }
std::filesystem::path test_server_key_path() { return tls_dir() / "server.key"; }

// ---------------------------------------------------------------------------------------
// The server

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  bool once = false;
  // A spent one-time route stays in the list with this set until clear_routes() removes it.
  bool used = false;

  bool matches(const RecordedRequest& r) const {
    if (used) return false;
    if (method != "*" && method != r.method) return false;
    if (!path.empty() && path.back() == '*')
      return r.path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    return r.path == path;
  }
};

// What every connection's coroutine shares with the test thread.
struct Shared : detail::WaitState {
  std::vector<Route> routes;
  std::vector<std::pair<std::string, WebSocketRoute>> ws_routes;
  std::vector<RecordedRequest> log;
  // In the order they were opened. Closed ones stay, so an index given to wait_for_websocket keeps
  // its meaning.
  std::vector<std::shared_ptr<FakeWebSocket>> sockets;
  // Just grows, while `open` below falls again when a connection ends.
  std::size_t accepted = 0;
  std::size_t open = 0;
};


struct FakeServer::Impl {
  // Declared before the io_context: its destruction ends coroutines that still use them.
  FakeServerOptions options;
  // Shared ownership, because WebSocket peers hold this state as well, and a test may keep a peer
  // longer than the server.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<asio::ssl::context> tls;
  // Server thread only: how to close each open connection (for stop()).
  std::map<std::uint64_t, std::function<void()>> closers;
  // Goes on counting over a restart, so an id in the log stands for one connection of this server.
  std::uint64_t next_connection = 1;
  std::uint16_t port = 0;
  std::atomic<bool> running{false};
  // A single thread runs this, so the coroutines need no locks among themselves.
  asio::io_context io{1};
  // Keeps run() from returning when stop() has left nothing to do; otherwise a later restart()
  // would post to a loop nobody runs.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  explicit Impl(FakeServerOptions o) : options(std::move(o)), port(options.port) {
    if (options.tls) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(test_server_cert_path().string());
      tls->use_private_key_file(test_server_key_path().string(), asio::ssl::context::pem);
    }
  }

  // Tests start web views, whose helper processes would inherit the sockets: the port would
  // then keep accepting after stop(), and a closed connection would stay open in a child.
  static void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

  void listen() {
    acceptor.emplace(io);
    // Port 0 lets the system choose. The number chosen is stored below, so a restart binds the
    // same port and addresses the test already holds stay valid.
    tcp::endpoint endpoint(asio::ip::make_address(options.address), port);
    acceptor->open(endpoint.protocol());
    keep_from_children(acceptor->native_handle());
    // Must come before bind: connections from before a stop() may still linger on the port and
    // would make a restart fail.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    // From here the system queues incoming connections, so a client may connect even before the
    // server thread runs.
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    running = true;
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Runs `f` on the server thread and waits for it.
  template <typename F>
  void on_server(F f) {
    // Shared: the waiter may wake and leave while set_value() is still returning.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    // `f` may be captured by reference because the caller blocks below until it has run. Calling
    // this on the server thread itself would wait forever.
    asio::post(io, [&f, done] {
      try {
        f();
        done->set_value();
      } catch (...) {
        // Rethrown by get() in the calling thread, so a port that restart() cannot bind shows up
        // as an exception in the test.
        done->set_exception(std::current_exception());
      }
    });
    result.get();
  }

  awaitable<void> accept_loop() {
    auto& a = *acceptor;
    for (;;) {
      auto [ec, socket] = co_await a.async_accept(tuple_awaitable);
      if (ec) co_return;  // closed by stop()
      keep_from_children(socket.native_handle());
      // As production servers do (nginx "tcp_nodelay on"): a small answer written as head and
      // body must not wait for the client's delayed ACK.
      boost::system::error_code nodelay_ec;
      socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
      auto id = next_connection++;
      {
        // Counted before the connection's coroutine starts, so a request found in the log belongs
        // to a connection already counted.
        std::lock_guard lock(shared->mutex);
        ++shared->accepted;
        ++shared->open;
      }
      shared->notify();
      asio::co_spawn(io, connection(std::move(socket), id), asio::detached);
    }
  }

  // One connection's id and the timer of its delays, which stop() cancels.
  struct Ctx {
    std::uint64_t id;
    asio::steady_timer timer;
  };

  // Counts the connection open until the coroutine ends, and lets stop() close it.
  struct ConnectionGuard {
    Impl& impl;
    std::uint64_t id;
    // Runs however the coroutine ends. The closer goes first, since it refers to locals of that
    // coroutine.
    ~ConnectionGuard() {
      impl.closers.erase(id);
      {
        std::lock_guard lock(impl.shared->mutex);
        --impl.shared->open;
      }
      impl.shared->notify();
    }
  };

  awaitable<void> connection(tcp::socket socket, std::uint64_t id) {
    // Declared first and so destroyed last: the stream below is gone by the time the open count
    // falls.
    ConnectionGuard guard{*this, id};
    Ctx ctx{id, asio::steady_timer(io)};
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
      // Refers to locals of this coroutine, which stay valid while it is suspended. Closing the
      // socket ends pending reads and writes; cancelling the timer ends a delay.
      closers[id] = [&stream, &ctx] {
        beast::error_code ec;
        stream.socket().close(ec);
        ctx.timer.cancel();
      };
      co_await session(stream, ctx);
      co_return;
    }
    // The plain stream is moved in here, so the closer has to reach the socket through the TLS
    // stream.
    asio::ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
    closers[id] = [&secure, &ctx] {
      beast::error_code ec;
      beast::get_lowest_layer(secure).socket().close(ec);
      ctx.timer.cancel();
    };
    // A client that connects and stays silent is dropped after the idle time.
    beast::get_lowest_layer(secure).expires_after(options.idle_timeout);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return;
    co_await session(secure, ctx);
  }

  template <typename Stream>
  awaitable<void> session(Stream& stream, Ctx& ctx) {
    // Lives across requests: a read may already have taken in the start of the next one, which a
    // fresh buffer per round would lose.
    beast::flat_buffer buffer;
    for (;;) {
      auto& lowest = beast::get_lowest_layer(stream);
      lowest.expires_after(options.idle_timeout);
      http::request_parser<http::string_body> parser;
      // Beast's default limit would refuse large uploads. The header limit below is raised to 1
      // MiB.
      parser.body_limit(boost::none);
      parser.header_limit(1 << 20);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
      if (ec) co_return;
      // The idle limit covers just the wait for a request head; left on, it would also cut slow
      // uploads and delayed answers.
      lowest.expires_never();
      // The client may hold its body back until this arrives, so it has to go out before the body
      // is read.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), tuple_awaitable);
        if (wec) co_return;
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) co_return;
      auto request = parser.release();
      auto record = record_request(request, ctx.id);

      if (websocket::is_upgrade(request)) {
        if (auto route = websocket_route(record.path)) {
          // Logged before the handshake, because accepting moves `record` into the peer. An
          // upgrade request without a matching route falls through to the ordinary answer below.
          log(record);
          // Named arguments only: g++ 12 may destroy temporaries of a co_await twice.
          co_await accept_websocket(stream, request, record, *route, ctx);
          co_return;
        }
      }
      // Logged before the answer is written, so a client that has its answer can count on the
      // request being in the log. Dropped and delayed requests are logged too.
      log(record);
      auto reply = choose_reply(record);
      bool keep = co_await write_reply(stream, ctx, record, reply, request.keep_alive());
      if (!keep) {
        beast::error_code ignored;
        // Ends the sending side, so the client reads what was written and then sees the end of the
        // stream.
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  template <typename Stream>
  awaitable<void> accept_websocket(Stream& stream, const http::request<http::string_body>& request,
                                   RecordedRequest& record, WebSocketRoute& route, Ctx& ctx) {
    // Zero means accept. Any other status is sent as a plain answer, marked as closing because the
    // caller ends the connection afterwards.
    if (route.refuse_status) {
      Reply refusal = Reply::status_only(route.refuse_status);
      refusal.close_connection = true;
      co_await write_reply(stream, ctx, record, refusal, false);
      co_return;
    }
    auto conn = detail::make_ws_peer(std::move(stream), std::move(record), shared);
    // Replaces the closer set for the HTTP stream, which has just been moved into the peer. The
    // weak pointer keeps the map from holding the peer alive.
    closers[ctx.id] = [weak = std::weak_ptr(conn)] {
      if (auto c = weak.lock()) c->close_now();
    };
    std::function<void(std::shared_ptr<FakeWebSocket>)> opened = [shared = shared](auto socket) {
      {
        std::lock_guard lock(shared->mutex);
        shared->sockets.push_back(std::move(socket));
      }
      shared->notify();
    };
    co_await conn->accept(request, route, opened);
  }

  RecordedRequest record_request(const http::request<http::string_body>& request,
                                 std::uint64_t id) const {
    RecordedRequest r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    // Splits at the first question mark without decoding: "/a?b=1" gives path "/a" and query
    // "b=1". Without one, the whole target is the path.
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : request)
      r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    r.body = request.body();
    r.connection_id = id;
    r.tls = options.tls;
    return r;
  }

  void log(const RecordedRequest& r) {
    // Runs on the server thread without the lock, so the callback may call requests(). It must not
    // call stop(), which waits for this very thread.
    if (options.on_request) options.on_request(r);
    {
      std::lock_guard lock(shared->mutex);
      shared->log.push_back(r);
    }
    shared->notify();
  }

  std::optional<WebSocketRoute> websocket_route(const std::string& path) {
    std::lock_guard lock(shared->mutex);
    // Newest first, as with ordinary routes. The result is a copy, so clear_routes() cannot pull
    // it away during a handshake.
    for (auto it = shared->ws_routes.rbegin(); it != shared->ws_routes.rend(); ++it) {
      const auto& p = it->first;
      bool match = !p.empty() && p.back() == '*' ? path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0
                                                 : path == p;
      if (match) return it->second;
    }
    return std::nullopt;
  }

  Reply choose_reply(const RecordedRequest& record) {
    Handler handler;
    {
      std::lock_guard lock(shared->mutex);
      // Searched from the back, so a later route overrides an earlier one for the same path.
      for (auto it = shared->routes.rbegin(); it != shared->routes.rend(); ++it) {
        if (it->matches(record)) {
          if (it->once) it->used = true;
          handler = it->handler;
          break;
        }
      }
    }
    // Called on a copy after the lock is released, so a handler may itself add routes or read the
    // log. While it runs, no other connection makes progress.
    if (handler) {
      try {
        return handler(record);
      } catch (const std::exception& e) {
        return Reply::text(std::string("handler failed: ") + e.what(), 500);
      }
    }
    // Reached when no route matched. The name must go on after the seven characters of the prefix.
    for (const auto& h : record.headers)
      if (h.name.size() > 7 && iequals(std::string_view(h.name).substr(0, 7), "x-fake-"))
        return autonomous_reply(record);
    return Reply::status_only(options.default_status);
  }

  // False when stop() cut the wait short.
  static awaitable<bool> pause(Ctx& ctx, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return true;
    ctx.timer.expires_after(d);
    auto [ec] = co_await ctx.timer.async_wait(tuple_awaitable);
    co_return !ec;
  }

  // Writes one answer; false when the connection must close afterwards.
  template <typename Stream>
  awaitable<bool> write_reply(Stream& stream, Ctx& ctx, const RecordedRequest& request,
                              const Reply& reply, bool request_keep_alive) {
    // Nothing has been written yet, so the client sees the connection end without an answer.
    if (reply.drop_connection) co_return false;
    if (!co_await pause(ctx, reply.delay_before_headers)) co_return false;

    bool head = request.method == "HEAD";
    bool has_body = status_has_body(reply.status);
    bool streamed = reply.generated_size || !reply.chunks.empty();
    bool empty = !streamed && reply.body.empty();
    std::optional<std::string> encoding;
    // A route that sets Content-Encoding itself has its body sent as it is.
    if (reply.compress && has_body && !empty && !find_field(reply.headers, "Content-Encoding"))
      encoding = choose_encoding(reply, request);
    // Unless the reply says otherwise, a list of chunks goes out chunked and other bodies with a
    // length.
    bool chunked = reply.chunked.value_or(!reply.chunks.empty());
    // The compressed size of a generated body is not known before the head goes out, so a length
    // cannot be given.
    if (reply.generated_size && encoding) chunked = true;
    bool keep = request_keep_alive && !reply.close_connection;

    BodySource source(reply, encoding);
    // A Content-Length answer with an in-memory body: encode it whole first.
    std::optional<std::string> whole;
    std::uint64_t length = 0;
    if (!chunked && has_body) {
      // The length is known without making a single byte, so the body is still produced while
      // sending.
      if (reply.generated_size && !encoding) {
        length = *reply.generated_size;
      } else {
        // A list of chunks sent with a length is joined here as well and goes out as one piece, so
        // the delay between chunks does not apply to it.
        whole.emplace();
        while (auto piece = source.next()) *whole += *piece;
        length = whole->size();
      }
    }

    std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                            reason_phrase(reply.status) + "\r\n";
    head_text += "Date: " + http_date() + "\r\nServer: zelto-fake\r\n";
    for (const auto& h : reply.headers) head_text += h.name + ": " + h.value + "\r\n";
    if (encoding) head_text += "Content-Encoding: " + *encoding + "\r\n";
    // Sent even when this answer is not encoded, because another Accept-Encoding could have led to
    // a different one.
    if (reply.compress && has_body && !empty) head_text += "Vary: Accept-Encoding\r\n";
    // Framing fields set by the route take precedence, so a test can announce a length of its own.
    if (has_body && !find_field(reply.headers, "Content-Length") &&
        !find_field(reply.headers, "Transfer-Encoding")) {
      if (chunked)
        head_text += "Transfer-Encoding: chunked\r\n";
      else
        head_text += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!keep) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head_text), tuple_awaitable);
    if (ec) co_return false;
    // HEAD gets the same head as GET, length included, but no body.
    if (head || !has_body) co_return keep;

    std::uint64_t sent = 0;
    bool first = true;
    // Sends one piece; false ends the answer and the connection. With a limit of 10 and pieces of
    // 4, it sends 4, 4 and then 2 before it stops. The limit counts body bytes after encoding,
    // without the chunk framing.
    auto send_piece = [&](std::string& piece) -> awaitable<bool> {
      // A compressor may return nothing for now. Sent as a chunk, an empty piece would read as the
      // end of the body.
      if (piece.empty()) co_return true;
      // The delay lies between pieces, so the first one goes out at once.
      if (!first && !co_await pause(ctx, reply.delay_between_chunks)) co_return false;
      first = false;
      bool cut = false;
      // A body that ends exactly at the limit is not cut and finishes normally.
      if (reply.close_after_body_bytes && sent + piece.size() > *reply.close_after_body_bytes) {
        piece.resize(*reply.close_after_body_bytes - sent);
        cut = true;
      }
      sent += piece.size();
      // "abc" becomes "3\r\nabc\r\n" when chunked and stays as it is otherwise.
      std::string wire = chunked && !piece.empty()
                             ? fmt_chunk_size(piece.size()) + piece + "\r\n"
                             : std::move(piece);
      if (!wire.empty()) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(wire), tuple_awaitable);
        if (wec) co_return false;
      }
      co_return !cut;
    };

    if (whole) {
      if (!co_await send_piece(*whole)) co_return false;
    } else {
      while (auto piece = source.next())
        if (!co_await send_piece(*piece)) co_return false;
    }
    // The closing chunk is not reached after a cut, so the client can tell that the body is
    // incomplete.
    if (chunked) {
      static const std::string_view last = "0\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(last), tuple_awaitable);
      if (wec) co_return false;
    }
    co_return keep;
  }

  // Chunk sizes are hexadecimal: 255 becomes "ff" and 20 becomes "14".
  static std::string fmt_chunk_size(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx\r\n", n);
    return text;
  }
};

FakeServer::FakeServer(FakeServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // Done before the thread exists: the port is known when the constructor returns, and a failed
  // bind throws without a running thread to clean up.
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
  // Needs the loop still running, as it posts its work there. Only then may the loop be ended and
  // the thread joined.
  stop();
  impl_->work.reset();
  // Makes run() return even when some coroutines have not finished; what is left is destroyed with
  // the io_context.
  impl_->io.stop();
  impl_->thread.join();
  // The sockets hold the shared state too; let go of them while the io_context lives.
  std::vector<std::shared_ptr<FakeWebSocket>> sockets;
  {
    std::lock_guard lock(impl_->shared->mutex);
    // Swapped out under the lock and released after it, so no peer is destroyed while the mutex is
    // held.
    sockets.swap(impl_->shared->sockets);
  }
  sockets.clear();
}

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + impl_->options.address + ":" +
         std::to_string(impl_->port);
}

// Appended as it is, so the argument brings its own leading slash.
std::string FakeServer::url(std::string_view path_and_query) const {
  return url() + std::string(path_and_query);
}

std::string FakeServer::ws_url(std::string_view path_and_query) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + impl_->options.address + ":" +
         std::to_string(impl_->port) + std::string(path_and_query);
}

void FakeServer::on(std::string method, std::string path, Reply reply) {
  // The reply is kept in the handler, and every request gets a copy of it.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) {
    return reply;
  });
}

void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->shared->mutex);
  // The final `true` marks the route as one-time. Routes are searched from the newest, so of two
  // such replies for one path the one added last is served first; after both, an older lasting
  // route applies again.
  impl_->shared->routes.push_back(
      {std::move(method), std::move(path),
       [reply = std::move(reply)](const RecordedRequest&) { return reply; }, true});
}

// Open connections and WebSockets go on; just the choice for later requests changes.
void FakeServer::clear_routes() {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->routes.clear();
  impl_->shared->ws_routes.clear();
}

void FakeServer::on_websocket(std::string path, WebSocketRoute route) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->ws_routes.emplace_back(std::move(path), std::move(route));
}

std::vector<RecordedRequest> FakeServer::requests() const {
  // The caller gets a snapshot, which later requests do not change.
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->log;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->log.size();
}

void FakeServer::clear_requests() {
  // wait_for_requests counts what is in the log, so after this its count starts from zero again.
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->log.clear();
}

::testing::AssertionResult FakeServer::wait_for_requests(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  auto& s = *impl_->shared;
  if (s.wait(timeout, [&] { return s.log.size() >= count; }))
    return ::testing::AssertionSuccess();
  // Locked anew after the wait, so the message may list a request that came in just after the
  // timeout.
  std::lock_guard lock(s.mutex);
  auto failure = ::testing::AssertionFailure();
  failure << "the server received " << s.log.size() << " requests, expected " << count << ":";
  for (const auto& r : s.log) failure << " " << r.method << " " << r.target << ";";
  return failure;
}

::testing::AssertionResult FakeServer::wait_for_request(std::string_view method,
                                                        std::string_view path,
                                                        std::chrono::milliseconds timeout,
                                                        RecordedRequest* out) {
  auto& s = *impl_->shared;
  // Gives the oldest match. The pointer leads into the log and holds just while the lock does,
  // hence the second search below once the wait is over.
  auto find = [&]() -> const RecordedRequest* {
    for (const auto& r : s.log)
      if (r.method == method && r.path == path) return &r;
    return nullptr;
  };
  if (s.wait(timeout, [&] { return find() != nullptr; })) {
    std::lock_guard lock(s.mutex);
    if (out) *out = *find();
    return ::testing::AssertionSuccess();
  }
  std::lock_guard lock(s.mutex);
  auto failure = ::testing::AssertionFailure();
  failure << "no " << method << " " << path << " arrived; got:";
  for (const auto& r : s.log) failure << " " << r.method << " " << r.target << ";";
  return failure;
}

std::size_t FakeServer::connections_accepted() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->accepted;
}

std::size_t FakeServer::connections_open() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->open;
}

::testing::AssertionResult FakeServer::wait_for_connections_open(
    std::size_t count, std::chrono::milliseconds timeout) {
  auto& s = *impl_->shared;
  // Waits for the exact number, so 0 waits until every connection has ended.
  if (s.wait(timeout, [&] { return s.open == count; })) return ::testing::AssertionSuccess();
  std::lock_guard lock(s.mutex);
  return ::testing::AssertionFailure() << s.open << " connections open, expected " << count;
}

std::vector<std::shared_ptr<FakeWebSocket>> FakeServer::websockets() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->sockets;
}

::testing::AssertionResult FakeServer::wait_for_websocket(std::shared_ptr<FakeWebSocket>* out,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t index) {
  auto& s = *impl_->shared;
  // The index counts from zero: 1 waits for the second socket.
  if (s.wait(timeout, [&] { return s.sockets.size() > index; })) {
    std::lock_guard lock(s.mutex);
    if (out) *out = s.sockets[index];
    return ::testing::AssertionSuccess();
  }
  std::lock_guard lock(s.mutex);
  return ::testing::AssertionFailure() << "only " << s.sockets.size()
                                       << " websockets accepted, waited for #" << index + 1;
}

void FakeServer::stop() {
  // A repeated call does nothing, so the destructor may call this after a test already has.
  if (!impl_->running) return;
  impl_->on_server([impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    auto closers = impl->closers;  // closing may end coroutines that edit the map
    // The coroutines notice the closed sockets when they next run, so connections may still count
    // as open for a moment after stop() returns.
    for (auto& [id, close] : closers) close();
    impl->running = false;
  });
}

void FakeServer::restart() {
  if (impl_->running) return;
  // Listens on the same port again, with routes, log and counters as they were.
  impl_->on_server([impl = impl_.get()] { impl->listen(); });
}

bool FakeServer::running() const { return impl_->running; }

}  // namespace zelto::testing
