// Requests through libcurl, the way out for requests that go through a proxy of the
// environment: a request made into a transfer, and curl's callbacks made into its answer.

#include "platform/curl_driver.hpp"

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"
#include "platform/runtime.hpp"

namespace zelto::http::curl {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

}  // namespace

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

}  // namespace zelto::http::curl
