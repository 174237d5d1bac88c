// The gateway's HTTP/1.x server: one coroutine per connection on the worker it was given, requests
// read header first so that bodies stream to the handler, answers written as they come.

#include "proxy/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <optional>
#include <string>

#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"
#include "platform/log.hpp"
#include "platform/raw_body.hpp"
#include "platform/runtime.hpp"
#include "platform/spare_buffers.hpp"
#include "platform/splice.hpp"
#include "platform/write_at_once.hpp"
#include "proxy/answer.hpp"
#include "proxy/plain_request.hpp"
#include "proxy/proxy.hpp"
#include "proxy/request_handler.hpp"
#include "proxy/websocket_bridge.hpp"

namespace zelto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kFirstRead = 16 * 1024;  // a browser's head is a few hundred bytes
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 64ull * 1024 * 1024;
constexpr auto kShortageWarningInterval = std::chrono::minutes(1);
constexpr std::uint64_t kSpliceFrom = 1024 * 1024;  // shorter bodies are not worth a pipe

using Parser = bhttp::request_parser<bhttp::buffer_body>;

IncomingRequest to_incoming(const Parser::value_type& message) {
  IncomingRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  request.headers.reserve(16);
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// What the two halves of one exchange tell each other.
struct Exchange {
  bool body_complete = false;  // the request body was read to its end
  bool stop_body = false;      // the answer is out; stop reading the body
  bool linger = false;         // close gently: the page may still be sending
};

// Reads the request body from the socket into the handler's pipe, as the handler takes it.
// One read at a time, so that `stop_body` is seen before every new wait on the socket: the
// answer may be out (and the socket's waits cancelled) before this pump got to its first.
asio::awaitable<void> pump_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                std::shared_ptr<http::BodyPipe> pipe, Exchange& exchange) {
  while (!parser.is_done() && !exchange.stop_body) {
    std::string chunk(kChunk, '\0');
    auto& body = parser.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      pipe->fail(ec.message());
      co_return;
    }
    chunk.resize(kChunk - body.size);
    if (!chunk.empty() && !co_await pipe->write(std::move(chunk))) co_return;  // handler gave up
  }
  if (parser.is_done()) {
    exchange.body_complete = true;
    pipe->finish();
  }
}

// Ends the connection with a reset: a plain close after a body that broke off could pass for
// the end of a close-delimited or short body, and the page would keep a truncated download.
void abort_connection(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::socket::linger(true, 0), ignored);
  stream.close();
}

bool is_framing_header(std::string_view name) {
  // By length first: every header of every answer comes through here.
  switch (name.size()) {
    case 10: return iequals_ascii(name, "connection");
    case 14: return iequals_ascii(name, "content-length");
    case 17: return iequals_ascii(name, "transfer-encoding");
    default: return false;
  }
}

// The status line and header fields of an answer, as they go out. The framing is this
// layer's: the answer's own headers hold none.
std::string answer_head(const Answer& answer, unsigned version, std::optional<std::uint64_t> length, bool chunked,
                        bool keep_alive) {
  std::size_t size = 128;  // the status line, the framing and the blank line
  for (const auto& header : answer.headers) size += header.name.size() + header.value.size() + 4;
  std::string head;
  head.reserve(size);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[24];
  auto number = [&digits](std::uint64_t n) {
    return std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  };
  head += number(answer.status);
  head += ' ';
  head += bhttp::obsolete_reason(bhttp::int_to_status(answer.status));
  head += "\r\n";
  auto line = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& header : answer.headers)
    if (!is_framing_header(header.name)) line(header.name, header.value);
  if (length) line("Content-Length", number(*length));
  if (chunked) line("Transfer-Encoding", "chunked");
  if (version >= 11 && !keep_alive) line("Connection", "close");
  if (version < 11 && keep_alive) line("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

asio::const_buffer piece(std::string_view bytes) { return {bytes.data(), bytes.size()}; }

// How one answer goes out: its head, and how its body is framed.
struct Framing {
  std::string head_text;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool no_body = false;
  bool keep_alive = false;
};

Framing framing_of(const Answer& answer, bool head, unsigned version, bool keep_alive) {
  Framing framing;
  framing.no_body = http::has_no_body(answer.status, head);
  const bool may_declare = answer.status / 100 != 1 && answer.status != 204;
  if (answer.stream) {
    if (answer.content_length) {
      if (may_declare) framing.length = answer.content_length;
    } else if (!framing.no_body) {
      if (version >= 11) framing.chunked = true;
      else keep_alive = false;  // the end of the connection ends the body
    }
  } else if (may_declare && (answer.status != 304 || !answer.body.empty())) {
    framing.length = answer.body.size();
  }
  framing.keep_alive = keep_alive;
  framing.head_text = answer_head(answer, version, framing.length, framing.chunked, keep_alive);
  return framing;
}

// Writes an answer whose body is streamed; false when the connection cannot carry another.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Answer& answer, Framing framing) {
  // A body piece already here goes out with the head, in one write; otherwise the head
  // goes first, so that the page sees it while the server is still at the body.
  if (answer.stream->buffered() == 0) {
    auto ec = co_await write_at_once(stream, stream.socket(), std::array{piece(framing.head_text)});
    if (ec) {
      answer.stream->close();
      co_return false;
    }
    framing.head_text.clear();
  }
  // A long body with a length may go from the server's socket to the page's in the kernel.
  auto kernel_pipe = framing.length && *framing.length >= kSpliceFrom ? KernelPipe::open() : std::nullopt;
  if (kernel_pipe) answer.stream->want_raw();
  for (;;) {
    auto next = co_await answer.stream->read_or_raw();
    if (std::holds_alternative<http::Error>(next)) {
      // The server broke off: the page must see a broken answer, not a short one.
      log::debug(target::proxy, "answer body broke off: {}", std::get<http::Error>(next).message);
      abort_connection(stream);
      co_return false;
    }
    if (auto* raw = std::get_if<std::shared_ptr<http::RawBody>>(&next)) {
      auto& rest = **raw;
      switch (co_await splice_between(rest.socket(), stream.socket(), rest.length(), *kernel_pipe)) {
        case SpliceEnd::moved:
          rest.done();
          co_return framing.keep_alive;
        case SpliceEnd::sink_failed:
          co_return false;  // the page went away; the server's connection closes with the rest
        case SpliceEnd::source_ended:
        case SpliceEnd::source_failed:
          log::debug(target::proxy, "answer body broke off");
          abort_connection(stream);
          co_return false;
      }
    }
    auto& chunk = std::get<std::string>(next);
    const bool last = chunk.empty();
    boost::system::error_code wec;
    if (framing.chunked) {
      // Each piece one chunk; the last one ends the body.
      std::string size = last ? "0\r\n\r\n" : fmt::format("{:x}\r\n", chunk.size());
      std::string_view after = last ? "" : "\r\n";
      wec = co_await write_at_once(stream, stream.socket(),
                                   std::array{piece(framing.head_text), piece(size), piece(chunk), piece(after)});
    } else {
      wec = co_await write_at_once(stream, stream.socket(), std::array{piece(framing.head_text), piece(chunk)});
    }
    framing.head_text.clear();
    spare::give(std::move(chunk));
    if (wec) {
      answer.stream->close();  // the page went away: stop the transfer from the server
      co_return false;
    }
    if (last) co_return framing.keep_alive;
  }
}

// Handler and answer; then stops the body pump when the body was not read to its end.
// `message` is Beast's reading of the head: none for a plain one, which never asks for an upgrade.
asio::awaitable<bool> answer_request(std::shared_ptr<Proxy> proxy, beast::tcp_stream& stream,
                                     IncomingRequest request, bool head, bool keep_alive,
                                     std::shared_ptr<http::BodyPipe> pipe, Exchange& exchange,
                                     const Parser::value_type* message) {
  unsigned version = request.version;
  request.connection = stream.socket().native_handle();
  Answer answer;
  try {
    answer = co_await handle_request(proxy, std::move(request));  // the bridge needs `proxy` after it
  } catch (const std::exception& e) {
    // The handler answers every failure it knows; anything else must not take the
    // connection (or the gateway) with it.
    log::warn(target::proxy, "request failed: {}", e.what());
    answer = empty_answer(502);
  }
  if (answer.websocket_to) {
    // The bridge answers the upgrade itself and relays until either side ends; the
    // connection is not reused. An upgrade with a body would share the socket with the
    // body reader: such a request is not bridged.
    if (!pipe && message) {
      co_await bridge_websocket(*proxy, *answer.websocket_to, *message, stream);
      co_return false;
    }
    answer = empty_answer(502);
  }
  // Unread body bytes would be taken for the next request: such a connection ends here.
  if (pipe && !exchange.body_complete) keep_alive = false;
  auto framing = framing_of(answer, head, version, keep_alive);
  bool reusable;
  if (answer.stream && !framing.no_body) {
    reusable = co_await write_streamed(stream, answer, std::move(framing));
  } else {
    // Mostly taken by the socket at once: no coroutine for the write then.
    if (answer.stream) answer.stream->close();
    const std::string_view body = framing.no_body ? std::string_view() : std::string_view(answer.body);
    beast::buffers_suffix rest(std::array{piece(framing.head_text), piece(body)});
    auto ec = write_now(stream.socket(), rest);
    if (!ec && beast::buffer_bytes(rest) > 0) ec = co_await write_rest(stream, rest);
    reusable = !ec && framing.keep_alive;
  }
  spare::give(std::move(answer.body));
  if (pipe && !exchange.body_complete) {
    exchange.stop_body = true;
    exchange.linger = true;
    pipe->close();
    stream.cancel();
    reusable = false;
  }
  co_return reusable;
}

// Closing with unread body bytes would reset the connection and could destroy the answer
// before the page read it (a 413 to an upload): take in what still comes, for a while.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLinger);
  std::string scratch(kChunk, '\0');
  std::uint64_t taken = 0;
  while (taken < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    taken += n;
  }
}

asio::awaitable<void> write_bad_request(beast::tcp_stream& stream) {
  bhttp::response<bhttp::string_body> response{bhttp::status::bad_request, 11};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = "Bad Request";
  response.keep_alive(false);
  response.prepare_payload();
  co_await bhttp::async_write(stream, response, use_tuple);
}

bool wants_continue(const Parser::value_type& message) {
  auto expect = message[bhttp::field::expect];
  return message.version() >= 11 && beast::iequals(expect, "100-continue");
}

// A connection that sends no complete head holds a descriptor for nothing: idle keep-alive
// connections and slow or silent clients alike are closed `limit` after the wait for a head
// began. One timer per connection, moved on only when it fires: arming one for every request
// would cost a timer update, a system call, per request.
class HeadWatch {
 public:
  HeadWatch(beast::tcp_stream& stream, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(stream, limit)) {
    arm(state_, std::chrono::steady_clock::now() + limit);
  }
  ~HeadWatch() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  void waiting() { state_->since = std::chrono::steady_clock::now(); }
  void got_head() { state_->since.reset(); }  // bodies and answers take as long as they take

 private:
  struct State {
    State(beast::tcp_stream& s, std::chrono::milliseconds l) : stream(&s), limit(l), timer(s.get_executor()) {}
    beast::tcp_stream* stream;
    std::chrono::milliseconds limit;
    asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> since;
  };

  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at) {
    state->timer.expires_at(at);
    state->timer.async_wait([state](boost::system::error_code ec) {
      if (ec || !state->stream) return;
      auto now = std::chrono::steady_clock::now();
      if (state->since && now - *state->since >= state->limit) {
        state->stream->socket().cancel();
        return;
      }
      arm(state, state->since ? *state->since + state->limit : now + state->limit);
    });
  }

  std::shared_ptr<State> state_;
};

asio::awaitable<void> run_session(std::shared_ptr<Proxy> proxy, tcp::socket socket,
                                  std::chrono::milliseconds head_timeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  HeadWatch watch(stream, head_timeout);
  for (;;) {
    watch.waiting();
    // The first bytes of the next head are read here: a plain head that came whole with them
    // is read by our own parser, any other by Beast's, which goes on from these bytes.
    if (buffer.size() == 0) {
      auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(kFirstRead), use_tuple);
      if (ec) break;  // closed, broken or idle too long: Beast would not answer it either
      buffer.commit(n);
    }
    {
      IncomingRequest request;
      const auto data = buffer.data();
      const std::string_view bytes(static_cast<const char*>(data.data()), std::min(data.size(), kHeaderLimit));
      if (auto plain = plain_request_head(bytes, request)) {
        watch.got_head();
        buffer.consume(plain->size);
        const bool head = request.method == "HEAD";
        Exchange exchange;
        if (!co_await answer_request(proxy, stream, std::move(request), head, plain->keep_alive, nullptr, exchange,
                                     nullptr))
          break;
        continue;
      }
    }

    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // bodies stream; the handler sets its own limits
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    watch.got_head();
    if (ec) {
      if (is_parse_error(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await write_bad_request(stream);
      }
      break;
    }
    const auto& message = parser.get();
    IncomingRequest request = to_incoming(message);
    bool head = message.method() == bhttp::verb::head;
    bool keep_alive = message.keep_alive();

    bool reusable;
    Exchange exchange;
    if (parser.is_done()) {
      reusable = co_await answer_request(proxy, stream, std::move(request), head, keep_alive, nullptr,
                                         exchange, &message);
    } else {
      if (wants_continue(message)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
        if (wec) break;
      }
      auto pipe = http::BodyPipe::create();
      request.body = pipe;
      using namespace asio::experimental::awaitable_operators;
      reusable = co_await (
          pump_body(stream, buffer, parser, pipe, exchange) &&
          answer_request(proxy, stream, std::move(request), head, keep_alive, pipe, exchange, &message));
    }
    if (exchange.linger) co_await linger_close(stream);
    if (!reusable) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

bool is_out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// The accept loop's pause while the process is out of descriptors, cut short as soon as a
// connection of the gateway closes and frees one.
class AcceptPause {
 public:
  explicit AcceptPause(asio::any_io_executor executor) : timer_(executor) {}

  asio::awaitable<void> wait(std::chrono::milliseconds longest) {
    timer_.expires_after(longest);  // descriptors freed elsewhere are seen then
    waiting_ = true;
    co_await timer_.async_wait(use_tuple);
    waiting_ = false;
  }
  // From any thread.
  static void connection_closed(const std::shared_ptr<AcceptPause>& pause) {
    if (!pause->waiting_.load()) return;
    asio::post(pause->timer_.get_executor(), [pause] { pause->timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> waiting_{false};
};

asio::awaitable<void> accept_loop(std::shared_ptr<Proxy> proxy, tcp::acceptor listener,
                                  std::chrono::milliseconds head_timeout) {
  auto pause = std::make_shared<AcceptPause>(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> warned;
  for (;;) {
    // Connections are dealt out over the workers; each stays on its own. A worker is one
    // thread, so a connection needs no strand: its handlers run one at a time all the same,
    // and each completion resumes the session at once instead of through a second queue.
    auto [ec, socket] = co_await listener.async_accept(runtime::next_io().get_executor(), use_tuple);
    if (ec) {
      if (is_transient_accept_error(ec)) {
        // The connections wait in the listen queue meanwhile. A shortage comes and goes with
        // every connection that closes: one line for it, not one per attempt.
        auto now = std::chrono::steady_clock::now();
        if (is_out_of_descriptors(ec) && (!warned || now - *warned >= kShortageWarningInterval)) {
          warned = now;
          log::warn(target::proxy, "local proxy cannot accept connections: {}", ec.message());
        }
        co_await pause->wait(std::chrono::milliseconds(100));
        continue;
      }
      log::error(target::proxy, "local proxy stopped: {}", ec.message());
      co_return;
    }
    // Answers go out as head, then body pieces: without this every small streamed answer
    // would wait for the page's delayed ACK (40 ms on Linux).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    // A child started meanwhile would otherwise keep this connection open after we close it.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Answers are written at once where they fit (write_now): a full socket must say so.
    socket.non_blocking(true, nodelay_ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_session(proxy, std::move(socket), head_timeout),
                   [pause](std::exception_ptr error) {
                     AcceptPause::connection_closed(pause);
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::warn(target::proxy, "connection ended: {}", e.what());
                     }
                   });
  }
}

}  // namespace

void serve_proxy(std::shared_ptr<Proxy> proxy, tcp::acceptor listener, std::chrono::milliseconds head_timeout) {
  asio::co_spawn(runtime::executor(), accept_loop(std::move(proxy), std::move(listener), head_timeout),
                 [](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     log::error(target::proxy, "local proxy stopped: {}", e.what());
                   }
                 });
}

}  // namespace zelto
