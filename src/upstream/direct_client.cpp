// The HTTP/1.1 client of requests that go straight to their server: per-worker pools of
// kept-alive connections, the request head written in one piece, the answer parsed as it comes
// and its body streamed into a BodyPipe with back-pressure. A body that is already whole when
// the head is in (the common small answer) is handed over without a task of its own.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <mutex>

#include "platform/ascii.hpp"
#include "platform/body_pipe.hpp"
#include "platform/http_fields.hpp"
#include "platform/http_transports.hpp"
#include "platform/raw_body.hpp"
#include "platform/runtime.hpp"
#include "platform/spare_buffers.hpp"
#include "platform/tls_roots.hpp"
#include "upstream/answer_head.hpp"
#include "upstream/decoder.hpp"
#include "upstream/pool.hpp"
#include "upstream/request_head.hpp"

namespace zelto::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using http::Error;
using http::ErrorKind;
using Clock = std::chrono::steady_clock;
using SendResult = std::variant<http::Response, Error>;

namespace {

// The parser of an answer. Beast's, its head going straight into the client's own header list
// and its body into the piece being filled: no field table of its own, which would allocate
// every header once more before the list took it. A plain head, read by our own parser, leaves
// Beast out: of an answer framed by a length, or with no body, only the bytes are counted; of
// any other, Beast reads a head of the same framing, then the body.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  unsigned status = 0;
  http::Headers headers;
  std::string* body = nullptr;  // where the body bytes go; none before the head is handled
  bool fresh = true;            // nothing of the head was looked at yet

  // Takes what our own parser read; false when Beast must read the body but cannot.
  bool take_plain(const AnswerHead& head) {
    status = head.status;
    const bool bodiless = http::has_no_body(status, skip());
    if (bodiless || head.content_length) {
      const bool alive = head.version == 11 ? head.keep_alive != false : head.keep_alive == true;
      counted_ = Counted{head.content_length, bodiless ? 0 : *head.content_length, alive};
      return true;
    }
    const std::string framing = framing_head(head);
    boost::system::error_code ec;
    framing_only_ = true;
    put(asio::buffer(framing), ec);
    framing_only_ = false;
    return !ec && is_header_done();
  }

  bool body_done() const { return counted_ ? counted_->remaining == 0 : is_done(); }
  // Whether the connection can carry another exchange once the body is read.
  bool reusable() const { return counted_ ? counted_->keep_alive : keep_alive() && !need_eof(); }
  std::optional<std::uint64_t> length() const {
    if (counted_) return counted_->length;
    auto length = content_length();
    return length ? std::optional(*length) : std::nullopt;
  }
  std::uint64_t length_left() const {
    return counted_ ? counted_->remaining : content_length_remaining().value_or(0);
  }
  // Body bytes from `bytes`; how many were taken.
  std::size_t put_body(asio::const_buffer bytes, boost::system::error_code& ec) {
    if (!counted_) return put(bytes, ec);
    if (!body) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), counted_->remaining));
    body->append(static_cast<const char*>(bytes.data()), n);
    counted_->remaining -= n;
    return n;
  }
  // The server ended the connection; an error when the body is not all there.
  void put_end(boost::system::error_code& ec) {
    if (!counted_) return put_eof(ec);
    if (counted_->remaining > 0) ec = bhttp::error::partial_message;
  }

 private:
  struct Counted {
    std::optional<std::uint64_t> length;
    std::uint64_t remaining;
    bool keep_alive;
  };
  std::optional<Counted> counted_;
  bool framing_only_ = false;  // the head Beast reads only frames the body: its fields are not kept

  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, boost::system::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override {
    status = static_cast<unsigned>(code);
    headers.reserve(16);
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    if (!framing_only_) headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, boost::system::error_code& ec) override {
    if (!body) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    body->append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, boost::system::error_code& ec) override {
    return on_body_impl(bytes, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kPlainHeadLimit = 64 * 1024;  // well inside the general parser's limit
constexpr std::size_t kPiece = 64 * 1024;  // most bytes of a decoded body per pipe write

// One request, shared by its sending and by its answer's body, which goes on after send().
struct Exchange {
  std::shared_ptr<Pool> pool;
  http::Origin origin;  // its key names the connections that can carry the exchange
  std::shared_ptr<Connection> connection;
  std::optional<AnswerParser> parser;
  std::unique_ptr<Decoder> decoder;
  std::shared_ptr<http::BodyPipe::Core> upload;
  std::optional<asio::steady_timer> timer;
  std::uint64_t armed = 0;  // which arming of the timer is the current one
  bool expired = false;

  ~Exchange() {
    if (upload) upload->close();
  }

  // When `deadline` passes, the connection closes and every wait on it ends.
  static void arm(const std::shared_ptr<Exchange>& self, asio::any_io_executor executor, Clock::time_point deadline) {
    if (!self->timer) self->timer.emplace(executor);
    self->timer->expires_at(deadline);
    self->timer->async_wait([weak = std::weak_ptr(self), mark = ++self->armed](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->armed != mark) return;
      s->expired = true;
      if (s->connection) s->connection->close();
      if (s->upload) s->upload->close();
    });
  }
  void disarm() {
    ++armed;
    if (timer) timer->cancel();
  }

  void finish() { release(parser && parser->body_done()); }
  // The exchange is over. The connection goes back to the pool when the answer was read to
  // its end (`whole`) and it can carry another exchange.
  void release(bool whole) {
    disarm();
    bool reusable = whole && connection && connection->is_open() && !expired && parser && parser->reusable() &&
                    connection->buffer.size() == 0;
    if (reusable) pool->put(origin.key, std::move(connection));
    connection.reset();
  }
};

// The rest of the body can be left on the connection for a reader that moves it itself: it
// needs no decoding, no TLS and no parsing (a length, not chunks), and none of it was read.
bool can_leave_raw(const Exchange& x) {
  return !x.decoder && !x.connection->encrypted() && x.parser->length() && !x.parser->body_done() &&
         x.connection->buffer.size() == 0 && !x.expired;
}

// That rest, for the reader; the connection goes back to the pool only once all of it was taken.
class RawRest final : public http::RawBody {
 public:
  explicit RawRest(std::shared_ptr<Exchange> x)
      : x_(std::move(x)), length_(x_->parser->length_left()) {}
  ~RawRest() override {
    if (x_->connection) x_->connection->close();
  }
  asio::ip::tcp::socket& socket() override { return x_->connection->socket(); }
  std::uint64_t length() const override { return length_; }
  void done() override { x_->release(true); }

 private:
  std::shared_ptr<Exchange> x_;
  std::uint64_t length_;
};

bool is_interim(unsigned status) { return status / 100 == 1 && status != 101; }

void new_parser(Exchange& x, bool head_only) {
  x.parser.emplace();
  x.parser->header_limit(kHeaderLimit);
  x.parser->body_limit(boost::none);  // bodies stream; the reader sets its own limits
  if (head_only) x.parser->skip(true);
}

// A head that came whole in the first read and is plain is read by our own parser; false, and
// nothing taken, for any other.
bool read_plain_head(Exchange& x, bool head_only) {
  auto& parser = *x.parser;
  auto& buffer = x.connection->buffer;
  if (!std::exchange(parser.fresh, false)) return false;
  auto data = buffer.data();
  auto head = plain_answer_head(std::string_view(static_cast<const char*>(data.data()), data.size()),
                                kPlainHeadLimit, parser.headers);
  if (!head) return false;
  if (!parser.take_plain(*head)) {  // cannot be: the framing head is well formed
    new_parser(x, head_only);
    x.parser->fresh = false;
    return false;
  }
  buffer.consume(head->size);
  return true;
}

// The body bytes among what was read, parsed into `piece`. A chunk header cut in two by the
// reads stays in the buffer for the next round.
std::optional<std::string> take_body(Exchange& x, std::string& piece) {
  auto& buffer = x.connection->buffer;
  piece.clear();
  if (buffer.size() == 0 || x.parser->body_done()) return std::nullopt;
  // The body is never longer than the bytes it came in: the piece does not grow on the way.
  if (piece.capacity() < buffer.size()) {
    piece = spare::take(buffer.size());
    piece.clear();
  }
  x.parser->body = &piece;
  std::optional<std::string> bad;
  while (buffer.size() > 0 && !x.parser->body_done()) {
    boost::system::error_code ec;
    std::size_t used = x.parser->put_body(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      bad = "bad answer body: " + ec.message();
      break;
    }
    if (used == 0) break;
  }
  x.parser->body = nullptr;
  return bad;
}

// Hands `piece` to the reader, decoded when it must be; false when the reader went away or the
// encoded bytes are corrupt (`error` set then).
asio::awaitable<bool> deliver(Exchange& x, http::BodyPipe& out, std::string piece, std::string& error) {
  if (!x.decoder) {
    if (piece.empty()) co_return true;
    co_return co_await out.write(std::move(piece));
  }
  x.decoder->feed(piece);
  for (;;) {
    std::string decoded;
    if (!x.decoder->next(kPiece, decoded)) {
      error = "corrupt compressed body";
      co_return false;
    }
    if (decoded.empty()) co_return true;
    if (!co_await out.write(std::move(decoded))) co_return false;
  }
}

// The rest of the answer's body, read from the connection into the pipe at the reader's pace.
asio::awaitable<void> pump(std::shared_ptr<Exchange> x, std::shared_ptr<http::BodyPipe::Core> core, std::string first) {
  http::BodyPipe out(core, false);  // going away without finish() fails the body
  std::string piece = std::move(first);
  for (;;) {
    std::string error;
    if (!co_await deliver(*x, out, std::move(piece), error)) {
      if (!error.empty()) out.fail(error);
      x->connection->close();  // abandoned: the rest of the answer is not wanted
      co_return;
    }
    if (x->parser->body_done()) break;
    if (core->raw_wanted && can_leave_raw(*x)) {
      // Ours ends here; when the reader is gone instead, the connection closes with the offer.
      core->offer_raw(std::make_shared<RawRest>(x));
      co_return;
    }
    auto ec = co_await x->connection->read_some();
    if (ec == asio::error::eof) {
      x->parser->put_end(ec);
      if (ec) {
        out.fail("answer body cut short");
        co_return;
      }
    } else if (ec) {
      out.fail(x->expired ? "timed out reading the answer body" : "answer body broke off: " + ec.message());
      co_return;
    }
    if (auto bad = take_body(*x, piece)) {
      out.fail(*bad);
      co_return;
    }
  }
  if (x->decoder && !x->decoder->ended()) {
    out.fail("compressed body cut short");
    co_return;
  }
  x->finish();
  out.finish();
}

void throw_if_cancelled(asio::cancellation_state state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

class DirectClient final : public http::Client {
 public:
  DirectClient(http::Options options, std::shared_ptr<tls::LazyStore> roots)
      : options_(std::move(options)), roots_(std::move(roots)) {
    for (std::size_t i = 0; i < runtime::worker_count(); ++i)
      pools_.push_back(std::make_shared<Pool>(runtime::worker_io(i)));
  }
  ~DirectClient() override {
    for (auto& pool : pools_) pool->close_all();
  }

  asio::awaitable<SendResult> send(http::Request request) override;

 private:
  // The coroutine's frame holds every local of its body, and frames above the thread cache's
  // limit (about 1 KiB) take malloc's slow path on every request: the steps that do not wait are
  // plain functions of their own.
  std::optional<Error> prepare(const http::Request& request, Exchange& x, std::string& head);
  http::Response answer_of(std::shared_ptr<Exchange> x, const http::Request& request, asio::any_io_executor executor);
  struct Outcome {
    std::optional<Error> error;
    bool retryable = false;  // nothing of the answer came on a connection that was kept alive
  };
  asio::awaitable<Outcome> exchange(std::shared_ptr<Exchange> x, const std::string& head,
                                    const http::Request& request, bool reused);
  asio::awaitable<boost::system::error_code> send_stream(Exchange& x, bool& pulled, bool& broke_off);
  asio::ssl::context* tls_context();

  http::Options options_;
  std::shared_ptr<tls::LazyStore> roots_;
  std::vector<std::shared_ptr<Pool>> pools_;
  std::once_flag tls_once_;
  std::optional<asio::ssl::context> tls_;
};

asio::ssl::context* DirectClient::tls_context() {
  std::call_once(tls_once_, [this] {
    tls_.emplace(asio::ssl::context::tls_client);
    SSL_CTX* ctx = tls_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Only the built-in roots, never the system's; with none parsed nothing verifies.
    if (X509_STORE* store = roots_->get()) SSL_CTX_set1_cert_store(ctx, store);
    else SSL_CTX_set_cert_store(ctx, X509_STORE_new());
    tls_->set_verify_mode(asio::ssl::verify_peer);
  });
  return &*tls_;
}

// The body from the caller's pipe, sent chunked as it is written.
asio::awaitable<boost::system::error_code> DirectClient::send_stream(Exchange& x, bool& pulled, bool& broke_off) {
  http::BodyPipe in(x.upload, true);  // our end: letting go closes it for the writer
  for (;;) {
    auto next = co_await in.read();
    if (std::holds_alternative<Error>(next)) {
      broke_off = true;
      co_return asio::error::broken_pipe;
    }
    auto& bytes = std::get<std::string>(next);
    pulled = true;
    if (bytes.empty()) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      std::array<asio::const_buffer, 1> last{asio::buffer(kLast)};
      co_return co_await x.connection->write(last);
    }
    char size[20];
    auto end = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    std::array<asio::const_buffer, 3> chunk{asio::buffer(size, end - size), asio::buffer(bytes), asio::buffer("\r\n", 2)};
    if (auto ec = co_await x.connection->write(chunk)) co_return ec;
  }
}

// Writes the request and reads the answer's head.
asio::awaitable<DirectClient::Outcome> DirectClient::exchange(std::shared_ptr<Exchange> x, const std::string& head,
                                                              const http::Request& request, bool reused) {
  auto& connection = *x->connection;
  bool pulled = false, broke_off = false;
  boost::system::error_code ec;
  if (x->upload) {
    std::array<asio::const_buffer, 1> only{asio::buffer(head)};
    ec = co_await connection.write(only);
    if (!ec) ec = co_await send_stream(*x, pulled, broke_off);
    if (broke_off) co_return Outcome{Error{ErrorKind::other, "request body broke off"}};
  } else {
    std::string_view body = request.body && request.method != "HEAD" ? std::string_view(*request.body) : "";
    // Mostly taken by the socket at once: no coroutine for the write then.
    std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(body)};
    Connection::Rest rest(whole);
    ec = connection.write_now(rest);
    if (!ec && boost::beast::buffer_bytes(rest) > 0) ec = co_await connection.write_rest(rest);
  }
  if (ec) co_return Outcome{Error{ErrorKind::other, "cannot send the request: " + ec.message()}, reused && !pulled};

  bool received = false;
  const bool head_only = request.method == "HEAD";
  new_parser(*x, head_only);
  for (;;) {
    if (connection.buffer.size() > 0) {
      received = true;
      if (read_plain_head(*x, head_only)) {
        if (!is_interim(x->parser->status)) co_return Outcome{};
        new_parser(*x, head_only);
        continue;
      }
      auto& parser = *x->parser;
      std::size_t used = parser.put(connection.buffer.data(), ec);
      connection.buffer.consume(used);
      if (!ec && parser.is_header_done()) {
        if (!is_interim(parser.status)) co_return Outcome{};
        new_parser(*x, head_only);  // 100 Continue, 103 Early Hints: the answer follows
        continue;
      }
      if (ec && ec != bhttp::error::need_more) co_return Outcome{Error{ErrorKind::other, "bad answer: " + ec.message()}};
    }
    ec = co_await connection.read_some();
    if (ec) {
      received = received || connection.buffer.size() > 0;
      std::string what = ec == asio::error::eof ? "the server closed the connection without an answer" : ec.message();
      co_return Outcome{Error{ErrorKind::other, what}, reused && !received && !pulled};
    }
  }
}

// The head of `request` and where it goes, into `x`; the error when it cannot go out.
std::optional<Error> DirectClient::prepare(const http::Request& request, Exchange& x, std::string& head) {
  auto target = http::parse_target(request.url);
  if (!target) return Error{ErrorKind::other, "invalid url: " + request.url};
  std::string cookie = options_.cookies.cookie_header ? options_.cookies.cookie_header(request.url) : std::string();
  std::string problem;
  auto made = request_head(request, *target, options_.user_agent, cookie, problem);
  if (!made) return Error{ErrorKind::other, problem};
  head = std::move(*made);
  x.pool = pools_[runtime::current_worker().value_or(0) % pools_.size()];
  x.origin = std::move(target->origin);
  if (request.body_stream && request.method != "HEAD") x.upload = request.body_stream->core();
  return std::nullopt;
}

asio::awaitable<SendResult> DirectClient::send(http::Request request) {
  auto x = std::make_shared<Exchange>();
  std::string head;
  if (auto problem = prepare(request, *x, head)) co_return std::move(*problem);
  request.body_stream.reset();  // the writer keeps its handle; ours is the core

  auto executor = co_await asio::this_coro::executor;
  const std::optional<Clock::time_point> deadline =
      request.timeout ? std::optional(Clock::now() + *request.timeout) : std::nullopt;
  for (bool retried = false;; retried = true) {
    x->connection = retried ? nullptr : x->pool->take(x->origin.key);
    const bool reused = x->connection != nullptr;
    if (!reused) {
      x->connection = std::make_shared<Connection>(x->pool->io().get_executor());
      // The caller's limit, when it ends first, is the caller's time-out; otherwise the
      // connection's own.
      const auto connect_by = Clock::now() + options_.connect_timeout;
      const bool callers = deadline && *deadline <= connect_by;
      Exchange::arm(x, executor, callers ? *deadline : connect_by);
      auto failure = co_await x->connection->connect(x->origin, x->origin.tls ? tls_context() : nullptr);
      throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      if (x->expired) {
        co_return Error{callers ? ErrorKind::timeout : ErrorKind::connect,
                        "no connection to " + x->origin.key + " in time"};
      }
      if (failure) co_return *failure;
      if (deadline) Exchange::arm(x, executor, *deadline);
      else x->disarm();
    } else if (deadline && !x->timer) {
      Exchange::arm(x, executor, *deadline);
    }
    auto outcome = co_await exchange(x, head, request, reused);
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    // A kept-alive connection the server had closed meanwhile: once more on a new one, as
    // long as nothing of the answer came.
    const bool again = outcome.error && outcome.retryable && !retried && !x->expired;
    if (!again && x->upload) x->upload->close();  // the writer learns that its body is done with
    if (!outcome.error) break;
    if (x->expired) co_return Error{ErrorKind::timeout, "no answer from " + x->origin.key + " in time"};
    x->connection->close();
    if (again) continue;
    co_return *outcome.error;
  }
  co_return answer_of(std::move(x), request, std::move(executor));
}

// The answer whose head is in: cookies stored, decoding set up, and the body handed over whole
// when it is all here, or by a task that reads the rest.
http::Response DirectClient::answer_of(std::shared_ptr<Exchange> x, const http::Request& request,
                                       asio::any_io_executor executor) {
  auto& parser = *x->parser;
  http::Response response;
  response.status = parser.status;
  response.headers = std::move(parser.headers);
  std::vector<std::string> cookies;
  for (const auto& header : response.headers)
    if (iequals_ascii(header.name, "set-cookie")) cookies.push_back(header.value);
  if (!cookies.empty() && options_.cookies.store) options_.cookies.store(request.url, cookies);

  std::string broken;
  if (request.decode_compression && request.method != "HEAD") {
    std::string coding(http::find_header(response.headers, "content-encoding").value_or(""));
    if (Decoder::needs_decoding(coding)) {
      x->decoder = Decoder::create(coding);
      if (!x->decoder) broken = "unsupported content encoding: " + std::string(coding);
      std::erase_if(response.headers, [](const http::Header& h) {
        return iequals_ascii(h.name, "content-encoding") || iequals_ascii(h.name, "content-length");
      });
    }
  }

  std::string first;
  if (broken.empty()) {
    parser.eager(true);
    if (auto bad = take_body(*x, first)) broken = std::move(*bad);
  }
  if (broken.empty() && parser.body_done() && !x->decoder) {
    x->finish();
    response.body = std::make_shared<http::BodyPipe>(std::move(first));
    return response;
  }
  auto core = std::make_shared<http::BodyPipe::Core>(options_.body_capacity);
  response.body = std::make_shared<http::BodyPipe>(core, true);
  if (!broken.empty()) {
    core->fail(broken);
    return response;
  }
  asio::co_spawn(executor, pump(std::move(x), std::move(core), std::move(first)), asio::detached);
  return response;
}

}  // namespace
}  // namespace zelto::upstream

namespace zelto::http {

std::shared_ptr<Client> create_direct_client(Options options, std::shared_ptr<tls::LazyStore> roots) {
  if (!roots) roots = std::make_shared<tls::LazyStore>(options.trusted_roots.empty() ? tls::root_bundle()
                                                                                     : options.trusted_roots);
  return std::make_shared<upstream::DirectClient>(std::move(options), std::move(roots));
}

}  // namespace zelto::http
