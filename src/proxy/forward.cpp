#include "proxy/forward.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "config/cookie_jar.hpp"
#include "config/session_store.hpp"
#include "offline/cache_store.hpp"
#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"
#include "platform/runtime.hpp"
#include "platform/spare_buffers.hpp"
#include "proxy/proxy.hpp"
#include "proxy/text.hpp"

namespace zelto {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kShellKey = "__shell__";

// A header name in lower case, for the name tests below; on the stack when it fits, as every
// common name does: two loops per request take every header's name.
class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    if (name.size() > kShort) {
      spill_ = ascii_lower(name);
      view_ = spill_;
      return;
    }
    for (std::size_t i = 0; i < name.size(); ++i) scratch_[i] = ascii_lower(name[i]);
    view_ = std::string_view(scratch_.data(), name.size());
  }
  operator std::string_view() const { return view_; }

 private:
  static constexpr std::size_t kShort = 32;
  std::array<char, kShort> scratch_;
  std::string spill_;
  std::string_view view_;
};

// The page's headers as they go to the server, taken from `incoming`.
http::Headers outgoing_headers(http::Headers& incoming, const std::string& origin, const Proxy& proxy, bool decode) {
  http::Headers out;
  out.reserve(incoming.size());
  for (auto& header : incoming) {
    const LowerName lower(header.name);
    const std::string_view name = lower;
    if (is_hop_header(name)) continue;
    if (name == "origin") {
      out.push_back({std::move(header.name), origin});
    } else if (name == "referer") {
      std::string value = is_header_text(header.value) ? header.value : std::string();
      const std::string local = local_origin(proxy);
      if (auto at = value.find(local); at != std::string::npos) value.replace(at, local.size(), origin);
      out.push_back({std::move(header.name), std::move(value)});
    } else if (decode && name == "accept-encoding") {
      // The client asks for compression itself and hands back the decoded body.
    } else if (name == "expect") {
      // Answered by the gateway's own server already; the client frames the body itself.
    } else {
      out.push_back(std::move(header));
    }
  }
  return out;
}

bool is_absolute_url(std::string_view text) { return Url::parse(text).has_value(); }

// The sign-in start answer names the provider's page; the view may go there.
bool names_outside_page(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return false;
  auto url = json.find("url");
  return url != json.end() && url->is_string() && is_absolute_url(url->get<std::string>());
}

// Reads at most `limit` bytes. Complete: the whole body; otherwise what was read so far.
struct Partial {
  std::string bytes;
  bool complete = false;
};
asio::awaitable<std::variant<Partial, http::Error>> read_up_to(http::BodyPipe& pipe, std::size_t limit) {
  Partial partial;
  for (;;) {
    auto next = co_await pipe.read();
    if (auto* error = std::get_if<http::Error>(&next)) co_return std::move(*error);
    auto& chunk = std::get<std::string>(next);
    if (chunk.empty()) {
      partial.complete = true;
      co_return partial;
    }
    if (partial.bytes.empty()) {
      partial.bytes = std::move(chunk);  // a small answer comes in one piece
    } else {
      partial.bytes += chunk;
      spare::give(std::move(chunk));
    }
    if (partial.bytes.size() > limit) co_return partial;
  }
}

asio::awaitable<void> copy_after(std::string prefix, std::shared_ptr<http::BodyPipe> source,
                                 std::shared_ptr<http::BodyPipe> sink) {
  if (!co_await sink->write(std::move(prefix))) {
    source->close();
    co_return;
  }
  for (;;) {
    auto next = co_await source->read();
    if (auto* error = std::get_if<http::Error>(&next)) {
      sink->fail(error->message);
      co_return;
    }
    auto& chunk = std::get<std::string>(next);
    if (chunk.empty()) {
      sink->finish();
      co_return;
    }
    if (!co_await sink->write(std::move(chunk))) {
      source->close();
      co_return;
    }
  }
}

// A pipe that yields `prefix`, then the rest of `source`.
std::shared_ptr<http::BodyPipe> prepend(std::string prefix, std::shared_ptr<http::BodyPipe> source) {
  auto pipe = http::BodyPipe::create();
  runtime::spawn(copy_after(std::move(prefix), std::move(source), pipe));
  return pipe;
}

}  // namespace

bool is_hop_header(std::string_view name) {
  // By length first: every header of every request and answer comes through here.
  switch (name.size()) {
    case 2: return name == "te";
    case 4: return name == "host";
    case 6: return name == "cookie";
    case 7: return name == "trailer" || name == "upgrade";
    case 10: return name == "connection" || name == "keep-alive";
    case 14: return name == "content-length";
    case 16: return name == "proxy-connection";
    case 17: return name == "transfer-encoding";
    default: return false;
  }
}

bool is_cacheable_path(std::string_view path) {
  if (path.starts_with("/__zelto/") || path.starts_with("/collab") || path == "/api/ws") return false;
  static constexpr std::array<std::string_view, 5> kAuth = {
      "/api/auth/login", "/api/auth/desktop", "/api/auth/logout", "/api/auth/callback", "/api/auth/dev-login"};
  for (auto prefix : kAuth) {
    if (path.starts_with(prefix)) return false;
  }
  return true;
}

std::string inject_desktop_meta(std::string_view body) {
  constexpr std::string_view kHead = "<head>";
  if (body.find(kHead) == std::string_view::npos) return std::string(body);
  std::string text = utf8_lossy(body);
  text.insert(text.find(kHead) + kHead.size(), kDesktopMeta);
  return text;
}

namespace {

asio::awaitable<std::variant<http::Response, http::Error>> failed(http::Error error) { co_return error; }

// The request as it goes to the server, sent. Like the two below, a plain function: the frame
// of a coroutine holds every local of its body, and one above the thread cache's limit (about
// 1 KiB) would take malloc's slow path on every request.
asio::awaitable<std::variant<http::Response, http::Error>> send_to_server(const Proxy& proxy,
                                                                          const ServerAddress& server,
                                                                          IncomingRequest& request,
                                                                          const std::string& key, bool decode) {
  auto url = server.url.with_target(key);
  if (!url) return failed(http::Error{http::ErrorKind::other, "the request target is not a path"});
  http::Request out;
  out.method = request.method;
  out.url = std::move(*url);
  out.headers = outgoing_headers(request.headers, server.origin, proxy, decode);
  out.decode_compression = decode;
  if (request.method != "GET" && request.method != "HEAD") {
    if (request.body_bytes) out.body = std::move(*request.body_bytes);
    else if (request.body) out.body_stream = std::move(request.body);
    else out.body = std::string();
  }
  return proxy.client->send(std::move(out));
}

// The answer's status and headers as they go to the page; its length is `declared`.
Answer answer_from(http::Response& response, const std::string& origin, std::string_view path, Proxy& proxy,
                   std::optional<std::uint64_t>& declared) {
  Answer answer;
  answer.status = response.status;
  bool sets_cookies = false;
  bool chunked = false;
  // The answer keeps the server's list, without what the page must not see.
  auto& headers = response.headers;
  std::size_t kept = 0;
  for (auto& header : headers) {
    const LowerName lower(header.name);
    const std::string_view name = lower;
    if (name == "content-length" && !declared) declared = http::parse_length(header.value);
    if (name == "transfer-encoding") chunked = true;
    if (is_hop_header(name)) continue;
    if (name == "set-cookie") {
      sets_cookies = true;
      continue;
    }
    if (name == "set-cookie2") continue;  // obsolete, but a web view may still take it
    if (name == "location") {
      std::string_view value = is_header_text(header.value) ? std::string_view(header.value) : std::string_view();
      if (value.starts_with(origin)) {
        std::string rest(value.substr(origin.size()));
        header.value = rest.empty() ? "/" : std::move(rest);
      } else if (path.starts_with("/api/auth/") && is_absolute_url(value)) {
        allow_external_navigation(proxy);
      }
    }
    if (&headers[kept] != &header) headers[kept] = std::move(header);
    ++kept;
  }
  headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(kept), headers.end());
  answer.headers = std::move(headers);
  if (chunked) declared.reset();
  if (sets_cookies && proxy.jar) save_cookie_store(*proxy.jar);
  return answer;
}

// A whole cacheable answer: kept for offline use, and marked for the desktop when it is a page.
void keep_whole(Proxy& proxy, const std::string& key, Answer& answer, std::string bytes) {
  const std::string_view content_type =
      header_text(answer.headers, "content-type").value_or("application/octet-stream");
  write_cached_soon(proxy.offline, key, content_type, bytes);
  if (content_type.starts_with("text/html")) {
    write_cached_soon(proxy.offline, kShellKey, content_type, bytes);
    answer.body = inject_desktop_meta(bytes);
  } else {
    answer.body = std::move(bytes);
  }
}

}  // namespace

asio::awaitable<std::variant<Answer, http::Error>> forward_to_server(std::shared_ptr<Proxy> proxy,
                                                                     const ServerAddress& server,
                                                                     IncomingRequest&& request,
                                                                     const std::string& path,
                                                                     const std::string& key) {
  const bool get = request.method == "GET";
  const bool head = request.method == "HEAD";
  // Answers the gateway reads itself are asked for decoded: the cache serves its copies later
  // without Content-Encoding, the page marker goes into text, and the sign-in start answer is
  // read as JSON.
  const bool cacheable = get && is_cacheable_path(path);
  const bool decode = cacheable || (get && path.starts_with("/api/auth/login/"));

  auto sent = co_await send_to_server(*proxy, server, request, key, decode);
  if (auto* error = std::get_if<http::Error>(&sent)) co_return std::move(*error);
  auto& response = std::get<http::Response>(sent);
  std::optional<std::uint64_t> declared;
  Answer answer = answer_from(response, server.origin, path, *proxy, declared);

  const unsigned status = response.status;
  if (status / 100 == 2 && path.starts_with("/api/auth/login/")) {
    auto body = co_await http::read_all(*response.body);
    if (auto* error = std::get_if<http::Error>(&body)) co_return std::move(*error);
    answer.body = std::move(std::get<std::string>(body));
    if (names_outside_page(answer.body)) allow_external_navigation(*proxy);
    co_return answer;
  }

  if (cacheable && status == 200 && !(declared && *declared > kCacheableLengthLimit)) {
    // Most answers are all here with their head: they need no reading.
    if (auto whole = response.body->take_whole(kCacheableLengthLimit)) {
      keep_whole(*proxy, key, answer, std::move(*whole));
      co_return answer;
    }
    auto read = co_await read_up_to(*response.body, kCacheableLengthLimit);
    if (auto* error = std::get_if<http::Error>(&read)) co_return std::move(*error);
    auto& partial = std::get<Partial>(read);
    if (!partial.complete) {
      // Longer than any answer worth keeping, and no length told us before: stream it.
      answer.stream = prepend(std::move(partial.bytes), std::move(response.body));
      co_return answer;
    }
    keep_whole(*proxy, key, answer, std::move(partial.bytes));
    co_return answer;
  }

  // A body of a declared length that is all here goes out with the head in one write, as a
  // whole body. Not for HEAD, 204 and 304: their length is the server's, with no body.
  if (declared && !http::has_no_body(status, head)) {
    if (auto whole = response.body->take_whole()) {
      answer.body = std::move(*whole);
      co_return answer;
    }
  }
  answer.stream = std::move(response.body);
  answer.content_length = declared;
  co_return answer;
}

}  // namespace zelto
