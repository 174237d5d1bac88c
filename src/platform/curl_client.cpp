// Requests through libcurl's multi-socket API, driven by the Asio runtime: the way out for
// requests that go through a proxy of the environment.

#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

#include "platform/ascii.hpp"
#include "platform/body_pipe.hpp"
#include "platform/http_fields.hpp"
#include "platform/http_transports.hpp"
#include "platform/proxy_env.hpp"
#include "platform/runtime.hpp"
#include "platform/tls_roots.hpp"
#include "platform/tls_store.hpp"

namespace asio = boost::asio;

namespace zelto::http {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using SendResult = std::variant<Response, Error>;
using SendHandler = asio::any_completion_handler<void(SendResult)>;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string scheme, host;
};

std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* u = curl_url();
  UrlParts parts;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok || (parts.scheme != "http" && parts.scheme != "https")) return std::nullopt;
  return parts;
}

struct Socket {
  Socket(const Strand& strand, curl_socket_t fd, bool owned) : fd(fd), descriptor(strand, fd), owned(owned) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT
  bool reading = false, writing = false;
  bool owned;  // opened by us (closed in the close callback) or one of curl's own
};

using Roots = tls::LazyStore;

class Impl;

struct Transfer {
  std::uint64_t id = 0;
  Impl* client = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url, scheme;
  std::optional<std::string> body;
  std::shared_ptr<BodyPipe::Core> upload;
  std::shared_ptr<BodyPipe::Core> download;
  std::optional<std::chrono::milliseconds> timeout;
  bool decode = false;
  char error[CURL_ERROR_SIZE] = {};

  unsigned status = 0;
  Headers answer;
  bool headers_done = false;
  std::optional<SendHandler> handler;  // until the headers are in
  asio::any_io_executor handler_executor;
  bool active = false;
  bool recv_paused = false, send_paused = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Options options, ProxyEnvironment proxies, std::shared_ptr<Roots> roots, asio::io_context& io)
      : options_(std::move(options)),
        proxies_(std::move(proxies)),
        roots_(std::move(roots)),
        strand_(asio::make_strand(io)),
        timer_(strand_) {}

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // Runs on the strand once the public handle is gone; pending waits then end and let go.
  void shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
      for (auto& [id, t] : self->transfers_) {
        curl_multi_remove_handle(self->multi_, t->easy);
        t->active = false;
        self->end_transfer(*t, Error{ErrorKind::other, "http client shut down"});
      }
      self->transfers_.clear();
      curl_multi_cleanup(self->multi_);
      self->multi_ = nullptr;
      for (auto& [fd, s] : self->sockets_) s->descriptor.release();
      self->sockets_.clear();
      self->timer_.cancel();
    });
  }

  static asio::awaitable<SendResult> send(std::shared_ptr<Impl> self, Request request);

 private:
  std::shared_ptr<Transfer> prepare(Request& request, const UrlParts& parts, std::optional<Error>& error);
  void start(std::shared_ptr<Transfer> t);
  void abort(std::uint64_t id);
  void resume(std::uint64_t id);

  // libcurl's callbacks, all called from inside a curl call on the strand.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t fd);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* transfer);
  static CURLcode on_ssl_context(CURL*, void* context, void* store);

  void arm(const std::shared_ptr<Socket>& s);
  void act(curl_socket_t fd, int events);
  void run_due();
  void collect_done();
  void deliver_headers(Transfer& t);
  void end_transfer(Transfer& t, std::optional<Error> error);
  Error classify(Transfer& t, CURLcode code);

  Options options_;
  ProxyEnvironment proxies_;
  std::shared_ptr<Roots> roots_;
  Strand strand_;
  asio::steady_timer timer_;
  bool timeout_due_ = false;  // curl asked to be called again at once
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The public handle: one multi handle per runtime worker, so that an exchange runs on the
// worker of its caller and never hops threads. When the handle goes, each shuts down on
// its strand.
class Handle final : public Client {
 public:
  explicit Handle(std::vector<std::shared_ptr<Impl>> impls) : impls_(std::move(impls)) {}
  ~Handle() override {
    for (auto& impl : impls_) impl->shutdown();
  }
  asio::awaitable<SendResult> send(Request request) override {
    return Impl::send(impls_[runtime::current_worker().value_or(0) % impls_.size()], std::move(request));
  }

 private:
  std::vector<std::shared_ptr<Impl>> impls_;
};

// ---- a request -------------------------------------------------------------------------

std::shared_ptr<Transfer> Impl::prepare(Request& request, const UrlParts& parts, std::optional<Error>& error) {
  auto t = std::make_shared<Transfer>();
  t->id = next_id_++;
  t->client = this;
  t->url = request.url;
  t->scheme = parts.scheme;
  t->timeout = request.timeout;
  t->decode = request.decode_compression;
  t->easy = curl_easy_init();
  if (!t->easy) {
    error = Error{ErrorKind::other, "cannot create a transfer"};
    return nullptr;
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller wrote it
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

  // Only the built-in roots: no CA file or directory of the system. A TLS connection to the
  // server gets the store parsed once; the rare TLS proxy leg parses the bundle itself.
  curl_blob blob{const_cast<char*>(roots_->pem().data()), roots_->pem().size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (parts.scheme == "https") {
    X509_STORE* store = roots_->get();
    bool shared = store && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store) == CURLE_OK;
    if (!shared) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Our own reading of the environment, never curl's; "" means direct.
  std::string proxy = proxies_.proxy_for(parts.scheme, parts.host);
  if (iequals_ascii(std::string_view(proxy).substr(0, 6), "https:"))
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  if (t->decode) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  else curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // Method and body.
  const std::string& method = request.method;
  bool has_body = true;
  if (method == "HEAD") {
    has_body = false;
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.body_stream) {
    t->upload = request.body_stream->core();
    request.body_stream.reset();  // the writer keeps its handle; ours is the core
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
    // A change without a body still says Content-Length: 0.
    t->body = request.body ? std::move(*request.body) : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    has_body = false;
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    has_body = false;
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!is_token(method)) {
    error = Error{ErrorKind::other, "invalid method"};
    return nullptr;
  }

  // Headers: the caller's in order, then ours; "Name:" with nothing removes one of curl's.
  bool has_type = false, has_expect = false, has_agent = false;
  auto add = [&t](const std::string& line) { t->headers = curl_slist_append(t->headers, line.c_str()); };
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_field_value(h.value)) {
      error = Error{ErrorKind::other, "invalid header value: " + h.name};
      return nullptr;
    }
    if (t->decode && iequals_ascii(h.name, "accept-encoding")) continue;  // ours, so curl can decode
    has_type |= iequals_ascii(h.name, "content-type");
    has_expect |= iequals_ascii(h.name, "expect");
    has_agent |= iequals_ascii(h.name, "user-agent");
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (has_body && !has_type) add("Content-Type:");
  if (has_body && !has_expect) add("Expect:");
  if (options_.cookies.cookie_header) {
    std::string cookies = options_.cookies.cookie_header(t->url);
    if (!cookies.empty()) {
      if (!is_field_value(cookies)) {
        error = Error{ErrorKind::other, "invalid header value: Cookie"};
        return nullptr;
      }
      add("Cookie: " + cookies);
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

asio::awaitable<SendResult> Impl::send(std::shared_ptr<Impl> self, Request request) {
  auto parts = split_url(request.url);
  if (!parts) co_return Error{ErrorKind::other, "invalid url: " + request.url};
  std::optional<Error> error;
  auto t = self->prepare(request, *parts, error);
  if (!t) co_return error.value_or(Error{ErrorKind::other, "cannot prepare the request"});
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such twice.
  auto initiation = [self, t](auto handler) {
    t->handler_executor = asio::get_associated_executor(handler, runtime::executor());
    SendHandler erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr(self), id = t->id](asio::cancellation_type) {
        if (auto s = weak.lock()) asio::post(s->strand_, [s, id] { s->abort(id); });
      });
    t->handler = std::move(erased);
    // Runs at once on this thread when the client's strand is free. The handler is never
    // called from inside: every completion is posted.
    asio::dispatch(self->strand_, [self, t] { self->start(t); });
  };
  t.reset();  // the transfer lives in the client's table from now on
  SendResult result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(SendResult)>(initiation, asio::use_awaitable);
  // Aborted because the task is being cancelled: unwind it like any other operation.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return result;
}

void Impl::start(std::shared_ptr<Transfer> t) {
  if (!multi_) {
    end_transfer(*t, Error{ErrorKind::other, "http client shut down"});
    return;
  }
  transfers_[t->id] = t;
  t->active = true;
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
    transfers_.erase(t->id);
    t->active = false;
    end_transfer(*t, Error{ErrorKind::other, curl_multi_strerror(rc)});
  }
  run_due();  // sends the request now
}

// The caller's task was cancelled before the answer's headers came.
void Impl::abort(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end() || !it->second->handler) return;
  auto t = it->second;
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  t->active = false;
  end_transfer(*t, Error{ErrorKind::other, "cancelled"});
  run_due();
}

// A paused direction may go on: the reader made room, or the writer gave data.
void Impl::resume(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end() || !it->second->active) return;
  Transfer& t = *it->second;
  t.recv_paused = false;
  t.send_paused = false;
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  collect_done();
  run_due();
}

// ---- answers ---------------------------------------------------------------------------

std::size_t Impl::on_header(char* data, std::size_t size, std::size_t count, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new answer: an interim 1xx may come first
    auto space = line.find(' ');
    t.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    t.answer.clear();
    return n;
  }
  std::string_view text = trim_ows(line);
  if (text.empty()) {
    if (t.status >= 200 && !t.headers_done) t.client->deliver_headers(t);
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.answer.empty()) {  // folded line
    t.answer.back().value += ' ';
    t.answer.back().value += text;
    return n;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return n;
  t.answer.push_back({std::string(text.substr(0, colon)), std::string(trim_ows(text.substr(colon + 1)))});
  return n;
}

void Impl::deliver_headers(Transfer& t) {
  t.headers_done = true;
  std::vector<std::string> cookies;
  for (const auto& h : t.answer)
    if (iequals_ascii(h.name, "set-cookie")) cookies.push_back(h.value);
  if (!cookies.empty() && options_.cookies.store) options_.cookies.store(t.url, cookies);
  if (t.decode && find_header(t.answer, "content-encoding")) {
    std::erase_if(t.answer, [](const Header& h) {
      return iequals_ascii(h.name, "content-encoding") || iequals_ascii(h.name, "content-length");
    });
  }
  t.download = std::make_shared<BodyPipe::Core>(options_.body_capacity);
  Response response{t.status, std::move(t.answer), std::make_shared<BodyPipe>(t.download, true)};
  asio::post(t.handler_executor, [h = std::move(*t.handler), r = std::move(response)]() mutable {
    std::move(h)(SendResult(std::move(r)));
  });
  t.handler.reset();
}

std::size_t Impl::on_write(char* data, std::size_t size, std::size_t count, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  std::size_t n = size * count;
  if (!t.headers_done) {
    if (t.status == 0) t.status = 200;  // an answer without a status line
    t.client->deliver_headers(t);
  }
  auto resume = [weak = t.client->weak_from_this(), id = t.id] {
    if (auto s = weak.lock()) asio::post(s->strand_, [s, id] { s->resume(id); });
  };
  switch (t.download->try_push(data, n, resume)) {
    case BodyPipe::Core::Push::accepted: return n;
    case BodyPipe::Core::Push::full: t.recv_paused = true; return CURL_WRITEFUNC_PAUSE;
    case BodyPipe::Core::Push::closed: break;
  }
  return 0;  // the reader went away: curl ends the transfer
}

// Called as each TLS connection is set up: the shared store in place of parsing the bundle.
CURLcode Impl::on_ssl_context(CURL*, void* context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::size_t Impl::on_read(char* data, std::size_t size, std::size_t count, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  auto resume = [weak = t.client->weak_from_this(), id = t.id] {
    if (auto s = weak.lock()) asio::post(s->strand_, [s, id] { s->resume(id); });
  };
  auto pulled = t.upload->try_pull(data, size * count, resume);
  switch (pulled.state) {
    case BodyPipe::Core::Pull::data: return pulled.size;
    case BodyPipe::Core::Pull::end: return 0;
    case BodyPipe::Core::Pull::failed: return CURL_READFUNC_ABORT;
    case BodyPipe::Core::Pull::empty: t.send_paused = true; return CURL_READFUNC_PAUSE;
  }
  return CURL_READFUNC_ABORT;
}

void Impl::collect_done() {
  if (!multi_) return;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode code = msg->data.result;
    auto it = transfers_.find(raw->id);
    if (it == transfers_.end()) continue;
    auto t = it->second;
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->active = false;
    if (code == CURLE_OK) {
      if (!t->headers_done) {
        if (t->status == 0) t->status = 200;
        deliver_headers(*t);
      }
      end_transfer(*t, std::nullopt);
    } else {
      end_transfer(*t, classify(*t, code));
    }
  }
}

// Settles whoever still waits on the transfer: the sender, the answer's reader, the
// request body's writer.
void Impl::end_transfer(Transfer& t, std::optional<Error> error) {
  if (t.handler) {
    SendResult result = error ? SendResult(*error) : SendResult(Error{ErrorKind::other, "no answer"});
    asio::post(t.handler_executor, [h = std::move(*t.handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    t.handler.reset();
  }
  if (t.download) {
    if (!error) t.download->finish();
    else t.download->fail(error->message);
  }
  if (t.upload) t.upload->close();
}

Error Impl::classify(Transfer& t, CURLcode code) {
  std::string message = curl_easy_strerror(code);
  if (t.error[0]) message += std::string(": ") + t.error;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {ErrorKind::connect, message};
    case CURLE_OPERATION_TIMEDOUT: {
      // curl says the same for both limits; a caller's limit shorter than the connect
      // time-out is the caller's, otherwise it depends on whether the connection stood.
      if (t.timeout && *t.timeout <= options_.connect_timeout) return {ErrorKind::timeout, message};
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy, t.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                        &connected);
      if (connected == 0 || !t.timeout) return {ErrorKind::connect, message};
      return {ErrorKind::timeout, message};
    }
    default:
      return {ErrorKind::other, message};
  }
}

// ---- sockets and the timer -------------------------------------------------------------

curl_socket_t Impl::on_open(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(self_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    it->second->descriptor.release();  // a stale entry of a number the system reused
    self->sockets_.erase(it);
  }
  self->sockets_[fd] = std::make_shared<Socket>(self->strand_, fd, true);
  return fd;
}

int Impl::on_close(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(self_ptr);
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    it->second->descriptor.release();  // ends its waits
    self->sockets_.erase(it);
  }
  return ::close(fd);
}

int Impl::on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<Impl*>(self_ptr);
  auto it = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->sockets_.end()) return 0;
    it->second->wanted = 0;
    if (!it->second->owned) {  // curl closes its own sockets itself, maybe right after this
      it->second->descriptor.release();
      self->sockets_.erase(it);
    }
    return 0;
  }
  if (it == self->sockets_.end())
    it = self->sockets_.emplace(fd, std::make_shared<Socket>(self->strand_, fd, false)).first;
  it->second->wanted = what;
  self->arm(it->second);
  return 0;
}

// One wait per wanted direction. A readiness is always handed to curl (it tolerates one
// it did not ask for); dropping one could stall a transfer, as waits are edge-triggered.
void Impl::arm(const std::shared_ptr<Socket>& s) {
  auto wait = [this, &s](asio::posix::descriptor_base::wait_type type, bool& pending, int event) {
    pending = true;
    s->descriptor.async_wait(type, asio::bind_executor(strand_, [self = shared_from_this(), s, event](
                                                                    boost::system::error_code ec) {
      (event == CURL_CSELECT_IN ? s->reading : s->writing) = false;
      if (ec || !self->multi_) return;
      self->act(s->fd, event);
    }));
  };
  if ((s->wanted & CURL_POLL_IN) && !s->reading) wait(asio::posix::descriptor_base::wait_read, s->reading, CURL_CSELECT_IN);
  if ((s->wanted & CURL_POLL_OUT) && !s->writing) wait(asio::posix::descriptor_base::wait_write, s->writing, CURL_CSELECT_OUT);
}

void Impl::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_done();
  run_due();
  if (fd == CURL_SOCKET_TIMEOUT) return;
  if (auto it = sockets_.find(fd); it != sockets_.end()) arm(it->second);
}

// A time-out of 0 is done right after the curl call that asked for it, without a trip
// through the event loop: that is how a new request goes out. Asked again by that very
// pass, it goes round the loop, so that one busy transfer cannot hold the strand.
void Impl::run_due() {
  if (!timeout_due_ || !multi_) return;
  timeout_due_ = false;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collect_done();
  if (timeout_due_) asio::post(strand_, [self = shared_from_this()] { self->run_due(); });
}

int Impl::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  // Never from inside this callback: curl must be called again after it returned.
  self->timeout_due_ = timeout_ms == 0;
  if (timeout_ms <= 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait(asio::bind_executor(self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || !s->multi_) return;
    s->act(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

}  // namespace

std::shared_ptr<Client> create_curl_client(Options options, std::shared_ptr<tls::LazyStore> roots) {
  static std::once_flag once;
  static bool global_ok = false;
  std::call_once(once, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return nullptr;
  auto proxies = ProxyEnvironment::from_process();
  if (!roots)
    roots = std::make_shared<Roots>(options.trusted_roots.empty() ? tls::root_bundle() : options.trusted_roots);
  std::vector<std::shared_ptr<Impl>> impls;
  for (std::size_t i = 0; i < runtime::worker_count(); ++i) {
    impls.push_back(std::make_shared<Impl>(options, proxies, roots, runtime::worker_io(i)));
    if (!impls.back()->init()) {
      for (auto& impl : impls) impl->shutdown();
      return nullptr;
    }
  }
  return std::make_shared<Handle>(std::move(impls));
}

}  // namespace zelto::http
