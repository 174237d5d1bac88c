#pragma once
// The process's one HTTP client, on the Asio runtime: an HTTP/1.1 client of its own for
// requests straight to their server, libcurl for those through a proxy of the environment.
// Redirects are never followed, cookies come from and go to the given cookie provider,
// TLS is verified against the roots built into the program, proxies come from the
// environment, connections are reused. Bodies stream both ways with back-pressure.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::http {

struct Header {
  std::string name;  // as received; compare case-insensitively
  std::string value;
};
using Headers = std::vector<Header>;

// First value of `name` (case-insensitive), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// What a failed exchange was, as request handling must tell them apart.
enum class ErrorKind {
  connect,  // no connection (refused, resolve, connect time-out)
  timeout,  // the caller's time-out ran out
  other,    // TLS and protocol errors, bad header values, a body that failed mid-way, …
};
struct Error {
  ErrorKind kind;
  std::string message;  // for log lines
};

class RawBody;  // raw_body.hpp

// A byte stream between two tasks with a bounded buffer: the writer waits while the
// reader is behind. Used for request bodies (page → server) and answer bodies (server → page).
// One reader and one writer; both ends may be on any thread.
//
// Dropping the last handle of a pipe made by create() before finish() fails the body
// (the reader sees an Error); dropping an answer's body abandons the transfer.
//
// A pipe made from a whole body has no writer: it is read as it stands, and the shared state
// a writer would need is made only when something asks for it (most answers are small). Such
// a pipe belongs to the one task that reads it.
class BodyPipe {
 public:
  static std::shared_ptr<BodyPipe> create(std::size_t capacity = 256 * 1024);
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Suspends while the buffer is full. False when the reader went away.
  boost::asio::awaitable<bool> write(std::string chunk);
  void finish();                  // end of body
  void fail(std::string message); // the body broke off
  // Next bytes; an empty string at the end of the body; an Error when it broke off.
  boost::asio::awaitable<std::variant<std::string, Error>> read();
  // For a reader that moves bytes between sockets itself: once the bytes before it are read,
  // the rest of an answer's body may then come as the connection it is still on.
  void want_raw();
  // read(), or that rest.
  using Next = std::variant<std::string, Error, std::shared_ptr<RawBody>>;
  boost::asio::awaitable<Next> read_or_raw();
  // The reader gives up; a waiting writer wakes with false.
  void close();
  // The whole body, taken at once, when it is all here and ended and at most `limit` bytes; none
  // (and nothing taken) while any of it is still to come, or when it failed or is longer.
  std::optional<std::string> take_whole(std::size_t limit = SIZE_MAX);

  std::size_t buffered() const;  // written and not yet read; never above capacity()
  std::size_t capacity() const;

  struct Core;  // shared with the client's transfer callbacks
  BodyPipe(std::shared_ptr<Core> core, bool abandon_on_drop);
  explicit BodyPipe(std::string whole);  // ended; `whole` is all of it
  const std::shared_ptr<Core>& core();

 private:
  Core& shared_core();

  std::shared_ptr<Core> core_;  // none for a whole body until something needs it
  std::optional<std::string> held_;  // a whole body's bytes not yet read
  std::size_t whole_capacity_ = 1;
  bool abandon_on_drop_;
};

// Reads a pipe to its end, giving up above `limit` bytes (an Error of kind other).
boost::asio::awaitable<std::variant<std::string, Error>> read_all(BodyPipe& pipe,
                                                                  std::size_t limit = SIZE_MAX);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute
  Headers headers;  // sent in order; the client adds Cookie and, when none is given, User-Agent
  std::optional<std::string> body;        // a whole body, or
  std::shared_ptr<BodyPipe> body_stream;  // a streamed one (sent chunked)
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange, headers and body
  // Ask for gzip, br and zstd and hand back the decoded body without Content-Encoding
  // (and without the now wrong Content-Length).
  bool decode_compression = false;
};

struct Response {
  unsigned status = 0;
  Headers headers;  // in order, repeated headers kept; Set-Cookie included
  std::shared_ptr<BodyPipe> body;  // streamed as it arrives; close() or drop it to abandon
};

struct FullResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// Where cookies come from and go to; both are called for every request.
struct CookieProvider {
  std::function<std::string(const std::string& url)> cookie_header;  // "" for none
  std::function<void(const std::string& url, const std::vector<std::string>& set_cookies)> store;
};

struct Options {
  CookieProvider cookies;
  std::string user_agent = "Zelto-Desktop/" ZELTO_VERSION;
  std::chrono::milliseconds connect_timeout{5000};
  std::size_t body_capacity = 256 * 1024;  // of each answer's BodyPipe
  // PEM root authorities; empty: the ones built into the program (tests narrow them).
  std::string_view trusted_roots;
};

class Client {
 public:
  // None when libcurl cannot be set up. Reads the proxy variables of the environment once.
  static std::shared_ptr<Client> create(Options options);
  virtual ~Client() = default;

  // Resolves once the answer's status and headers are in; the body follows in the pipe.
  // Cancelling the calling task aborts the exchange.
  virtual boost::asio::awaitable<std::variant<Response, Error>> send(Request request) = 0;
  // send() and read the body whole.
  boost::asio::awaitable<std::variant<FullResponse, Error>> fetch(Request request);
};

}  // namespace zelto::http
