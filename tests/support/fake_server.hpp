#pragma once
// A real HTTP/1.1 and WebSocket server on 127.0.0.1 that plays the Zelto server in tests.
//
// It listens on port 0 and runs on its own thread with its own io_context, so a client
// that hangs cannot hang the server. Tests script answers per method and path (or with
// a handler), and read back what arrived: every request with its headers in order, its
// body and the id of the connection it came on. Every `wait_for_...` takes a time-out
// and returns an AssertionResult, so `ASSERT_TRUE(server.wait_for_requests(2))` reads
// well and explains itself when it fails.
//
// Like a production server it compresses (gzip, br, zstd) when the request's
// Accept-Encoding asks and the reply allows it, streams chunked bodies, drops idle
// keep-alive connections, and can be slow, break off mid-body, or be gone (stop()).
//
// Handlers and WebSocket callbacks run on the server's thread: keep them short and
// never block them on the client.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::testing {

using namespace std::chrono_literals;

struct HeaderField {
  std::string name;  // as received
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as in the request line: "/api/boards/1?x=2"
  std::string path;    // the target without its query
  std::string query;   // without "?"; empty when none
  std::vector<HeaderField> headers;  // in order, repeated ones kept
  std::string body;                  // de-chunked
  std::uint64_t connection_id = 0;   // the same id means the same TCP connection
  bool tls = false;

  // First value of `name` (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of `name` in order.
  std::vector<std::string> headers_named(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// A Set-Cookie value with every attribute a real server may send.
struct SetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> expires;  // an HTTP date, "Wed, 21 Oct 2037 07:28:00 GMT"
  std::optional<long long> max_age;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;  // "Lax", "Strict", "None"
  std::string str() const;
};

// What the server sends back for one request.
struct Reply {
  unsigned status = 200;
  std::vector<HeaderField> headers;  // sent in order after Date/Server; Content-Length is added
  std::string body;

  // Body sent as these separate pieces (chunked unless `chunked` is false) instead of `body`.
  std::vector<std::string> chunks;
  // Body of this many bytes made on the fly, never held whole: for 40 MB or 1 GiB answers. Its
  // bytes are `generated_byte(i)`: "0123456789abcdef" over and over, one step further every
  // 65,537 bytes, so that a piece lost, repeated or out of order shows.
  std::optional<std::uint64_t> generated_size;
  std::size_t chunk_size = 64 * 1024;  // piece size of a generated body

  // Transfer-Encoding: chunked. Default: chunked for `chunks`, Content-Length otherwise
  // (a compressed generated body is always chunked).
  std::optional<bool> chunked;
  // Compress when the request's Accept-Encoding allows one of `encodings` (the server's
  // order of preference). Never for a reply with its own Content-Encoding, a HEAD
  // request, an empty body or a status without body.
  bool compress = true;
  std::vector<std::string> encodings = {"gzip", "br", "zstd"};
  // Answer to a HEAD request: the same headers and Content-Length, no body (automatic).

  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_between_chunks{0};
  // Close the connection after this many bytes of the (encoded) body were sent.
  std::optional<std::uint64_t> close_after_body_bytes;
  // Close the connection without any answer after reading the request.
  bool drop_connection = false;
  // Send "Connection: close" and close after the answer.
  bool close_connection = false;

  static Reply json(std::string body, unsigned status = 200);
  static Reply text(std::string body, unsigned status = 200);
  static Reply html(std::string body, unsigned status = 200);
  static Reply status_only(unsigned status);
  static Reply redirect(std::string location, unsigned status = 302);
  // A generated body of `size` bytes (application/octet-stream).
  static Reply generated(std::uint64_t size);
  // The connection is closed without an answer.
  static Reply dropped();

  Reply& header(std::string name, std::string value);
  Reply& cookie(const SetCookie& cookie);
  Reply& delay(std::chrono::milliseconds before_headers);
};

// Byte `i` of a generated body, so tests can check a large body without storing it.
char generated_byte(std::uint64_t i);

using Handler = std::function<Reply(const RecordedRequest&)>;

// One WebSocket message as sent or received by the server.
struct WsMessage {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string payload;          // for close: the reason
  std::uint16_t close_code = 0;  // for close; 0 when the frame carried none
  bool operator==(const WsMessage&) const = default;

  static WsMessage text(std::string payload) { return {Kind::text, std::move(payload)}; }
  static WsMessage binary(std::string payload) { return {Kind::binary, std::move(payload)}; }
  static WsMessage ping(std::string payload = {}) { return {Kind::ping, std::move(payload)}; }
  static WsMessage close(std::uint16_t code = 1000, std::string reason = {}) {
    return {Kind::close, std::move(reason), code};
  }
};
std::string to_string(WsMessage::Kind kind);
void PrintTo(const WsMessage& message, std::ostream* os);

// One accepted WebSocket connection. Thread-safe; usable after the peer went away, but
// not after its FakeServer is destroyed.
class FakeWebSocket {
 public:
  virtual ~FakeWebSocket() = default;
  // The upgrade request (headers such as Cookie, Origin, Sec-WebSocket-Protocol in order).
  virtual const RecordedRequest& handshake() const = 0;
  // The protocol the server named in its 101, empty when none.
  virtual std::string protocol() const = 0;

  virtual void send(WsMessage message) = 0;  // text, binary, ping, pong or close
  void send_text(std::string payload) { send(WsMessage::text(std::move(payload))); }
  void send_binary(std::string payload) { send(WsMessage::binary(std::move(payload))); }
  void send_ping(std::string payload = {}) { send(WsMessage::ping(std::move(payload))); }
  void close(std::uint16_t code = 1000, std::string reason = {}) {
    send(WsMessage::close(code, std::move(reason)));
  }
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;

  // Everything received so far, pings and pongs included, in order.
  virtual std::vector<WsMessage> received() const = 0;
  // Waits until `count` messages in all were received; `out` gets the last one.
  virtual ::testing::AssertionResult wait_for_received(std::size_t count,
                                                       std::chrono::milliseconds timeout = 10s,
                                                       WsMessage* out = nullptr) = 0;
  // Waits until a message equal to `message` was received.
  virtual ::testing::AssertionResult wait_for_message(const WsMessage& message,
                                                      std::chrono::milliseconds timeout = 10s) = 0;
  // Waits until the connection has ended (close handshake, drop, or error).
  virtual ::testing::AssertionResult wait_for_end(std::chrono::milliseconds timeout = 10s) = 0;
  virtual bool ended() const = 0;
};

// How the server answers upgrades on one path.
struct WebSocketRoute {
  // Refuse the handshake with this status (for instance 401) and an empty body.
  unsigned refuse_status = 0;
  // Chooses the protocol named in the 101 from the offered ones (Sec-WebSocket-Protocol
  // split at ","); none: the first offered, or no header when none was offered.
  std::function<std::optional<std::string>(const std::vector<std::string>& offered)>
      choose_protocol;
  // Sent right after the handshake, in order.
  std::vector<WsMessage> on_open;
  // Sends every received text or binary message straight back.
  bool echo = false;
  // Called on the server's thread for each received message (pings and pongs included).
  std::function<void(FakeWebSocket&, const WsMessage&)> on_message;
};

// Autonomous answers: a request that no route matches and that carries an "x-fake-*"
// header is answered as those headers say:
//   x-fake-status: 503            the status (default 200)
//   x-fake-body-size: 40000000    a generated body of that many bytes
//   x-fake-echo: 1                the request body sent back
//   x-fake-chunked: 1             chunked transfer
//   x-fake-delay-ms: 200          delay before the headers
//   x-fake-chunk-delay-ms: 10     delay between body pieces
//   x-fake-close-after: 1000      close the connection after that many body bytes
//   x-fake-drop: 1                close the connection without an answer
//   x-fake-no-compress: 1         never compress
struct FakeServerOptions {
  bool tls = false;  // https/wss with the certificate of tests/support/tls (test CA)
  // A keep-alive connection without a new request for this long is closed.
  std::chrono::milliseconds idle_timeout = 5s;
  // Requests without a matching route and without "x-fake-*" headers get this.
  unsigned default_status = 404;
  // 0: an ephemeral port (always, in tests); the development server takes a fixed one.
  std::uint16_t port = 0;
  // The loopback address it listens on; another one of 127.0.0.0/8 is a host the test
  // certificate does not name.
  std::string address = "127.0.0.1";
  // Called on the server's thread for each request as it arrives (for the dev server's log).
  std::function<void(const RecordedRequest&)> on_request;
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // "http://{address}:{port}" (https with TLS), no closing "/".
  std::string url() const;
  // url() followed by `path_and_query`.
  std::string url(std::string_view path_and_query) const;
  // "ws://{address}:{port}{path}" (wss with TLS).
  std::string ws_url(std::string_view path_and_query = "/") const;

  // Scripted answers. `path` is matched against the path without query: exactly, or as
  // a prefix when it ends in "*". `method` "*" matches any method. Later routes win over
  // earlier ones for the same request, so a test can override a default.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // A handler that throws answers 500 with the exception's text.
  // Answers the next matching request with `reply`, then falls back to other routes.
  void once(std::string method, std::string path, Reply reply);
  void clear_routes();

  void on_websocket(std::string path, WebSocketRoute route = {});

  // Request log (WebSocket handshakes included).
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  ::testing::AssertionResult wait_for_requests(std::size_t count,
                                               std::chrono::milliseconds timeout = 10s);
  // Waits for a request with this method and path (exactly, without query) anywhere in
  // the log; `out` gets the first such request.
  ::testing::AssertionResult wait_for_request(std::string_view method, std::string_view path,
                                              std::chrono::milliseconds timeout = 10s,
                                              RecordedRequest* out = nullptr);

  // TCP connections accepted so far, and currently open.
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;
  ::testing::AssertionResult wait_for_connections_open(std::size_t count,
                                                       std::chrono::milliseconds timeout = 10s);

  // WebSockets accepted so far, in order.
  std::vector<std::shared_ptr<FakeWebSocket>> websockets() const;
  ::testing::AssertionResult wait_for_websocket(std::shared_ptr<FakeWebSocket>* out,
                                                std::chrono::milliseconds timeout = 10s,
                                                std::size_t index = 0);

  // Gone: closes the listener (new connections are refused) and every open connection.
  void stop();
  // Back again on the same port (routes and log kept).
  void restart();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The test TLS files (PEM): the root authority a test client must trust, and the server's.
std::filesystem::path test_ca_path();
std::filesystem::path test_server_cert_path();
std::filesystem::path test_server_key_path();

}  // namespace zelto::testing
