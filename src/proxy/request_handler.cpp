/*
 * Decides for each request whether the gateway answers itself, asks the server, serves the cache
 * or queues a change. The target and Host are checked first, then the sign-in return and the boot
 * address, which work without the local cookie; everything after them requires it. What remains
 * goes to local routes, the setup page, a WebSocket hand-over, or one of two coroutines, one for
 * changes and one for the rest. Those two share the online flag with the replay loop: here it is
 * only ever cleared, on a failed connection, a timeout or a 502 to 504 answer.
 */
#include "proxy/request_handler.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include "offline/cache_store.hpp"
#include "offline/change_recognition.hpp"
#include "offline/outbox.hpp"
#include "offline/server_api.hpp"
#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/http_fields.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "proxy/desktop_sso.hpp"
#include "proxy/forward.hpp"
#include "proxy/local_routes.hpp"
#include "proxy/pages.hpp"
#include "proxy/proxy.hpp"
#include "proxy/text.hpp"

namespace zelto {

namespace asio = boost::asio;

namespace {

// The cache entry that stands in for an HTML page not cached under its own key.
constexpr std::string_view kShellKey = "__shell__";

Answer forbidden() { return text_answer(403, "text/plain; charset=utf-8", "Forbidden"); }

Answer offline_unavailable() {
  Answer answer = text_answer(503, "application/json", R"({"error":"offline_unavailable"})");
  answer.headers.push_back({"x-zelto-offline", "1"});
  return answer;
}

// "name:port" exactly, without making the text.
bool is_host_and_port(std::string_view text, std::string_view name, std::uint16_t port) {
  // A 16-bit port has at most five digits, so the conversion always fits.
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  return text.size() == name.size() + 1 + (end - digits) && text.starts_with(name) && text[name.size()] == ':' &&
         text.substr(name.size() + 1) == std::string_view(digits, end - digits);
}

// A missing Host reads as empty and is refused, as is "localhost" without the port. Another host
// name that resolves to the loopback address is refused too.
bool host_allowed(const IncomingRequest& request, std::uint16_t port) {
  auto host = header_text(request.headers, "host").value_or("");
  return is_host_and_port(host, "127.0.0.1", port) || is_host_and_port(host, "localhost", port);
}

bool boot_key_matches(std::string_view target, std::string_view token) {
  std::string wanted = fmt::format("k={}", token);
  // The key may stand anywhere in the query, but a piece must equal it exactly; nothing is
  // percent-decoded.
  for (auto piece : split(query_of(target), '&')) {
    if (piece == wanted) return true;
  }
  return false;
}

Answer boot_redirect(Proxy& proxy) {
  std::optional<std::string> start;
  // The swap reads and clears the path under one lock, so one boot gets it and later ones go to
  // "/".
  std::swap(start, *proxy.start_path.lock());
  Answer answer = empty_answer(303);
  answer.headers.push_back({"Location", start.value_or("/")});
  answer.headers.push_back(
      {"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kLocalCookie, proxy.token)});
  return answer;
}

bool has_local_cookie(const IncomingRequest& request, std::string_view token) {
  // Every Cookie field is searched, and each is cut at its semicolons. On the last piece `at` is
  // npos, so substr takes the whole rest before the loop ends.
  for (const auto& header : request.headers) {
    if (!iequals_ascii(header.name, "cookie") || !is_header_text(header.value)) continue;
    std::string_view rest = header.value;
    for (;;) {
      auto at = rest.find(';');
      if (is_local_cookie(rest.substr(0, at), token)) return true;
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  return false;
}

bool is_change(std::string_view method, std::string_view path) {
  if (method == "OPTIONS" || method == "GET" || method == "HEAD") return false;
  // Sign-in requests and uploads are left to pass_through: they are never queued, and their bodies
  // are not gathered under the size limit of a change. The upload path is matched exactly, so
  // "/api/upload/x" is a change.
  return path.starts_with("/api/") && !path.starts_with("/api/auth/") && path != "/api/upload";
}

// The server sees the gateway's Origin in place of the page's, so it can no longer refuse a
// request from another site: a change of its data and a WebSocket are checked here. Sign-in
// paths stay open: an identity provider may post back to them from its own origin.
bool comes_from_another_site(const IncomingRequest& request, std::string_view path, bool upgrade,
                             std::uint16_t port) {
  const bool safe = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
  // An upgrade is checked on every path although its method is GET. "/api/upload" is checked as
  // well, even though is_change leaves it out.
  if (!upgrade && (safe || !path.starts_with("/api/") || path.starts_with("/api/auth/"))) return false;
  for (const auto& header : request.headers) {
    if (!iequals_ascii(header.name, "origin")) continue;
    // A request without an Origin field passes. The value "null" matches neither address and so
    // counts as another site.
    if (header.value != fmt::format("http://127.0.0.1:{}", port) &&
        header.value != fmt::format("http://localhost:{}", port))
      return true;
  }
  return false;
}

Answer serve_from_cache(Proxy& proxy, const std::string& key, bool wants_html) {
  // Tried in order: the exact key, for a page load the shell, and last the unreachable page or a
  // 503.
  auto hit = read_cached(proxy.offline, key);
  if (!hit && wants_html) hit = read_cached(proxy.offline, kShellKey);
  // The fixed "/" selects the full page even when the requested path would get the short 502 text.
  if (!hit) return wants_html ? unreachable_response("/") : offline_unavailable();
  Answer answer;
  answer.headers.push_back({"Content-Type", hit->content_type});
  answer.headers.push_back({"x-zelto-offline", "1"});
  answer.headers.push_back({"cache-control", "no-store"});
  // The desktop meta is added on the way out, to HTML only; other bodies go out as stored.
  answer.body = hit->content_type.starts_with("text/html") ? inject_desktop_meta(hit->body) : std::move(hit->body);
  return answer;
}

// These statuses are treated like a server that cannot be reached. A 500 is an answer of the
// application and is passed on.
bool is_gateway_unavailable(unsigned status) { return status >= 502 && status <= 504; }

void abandon(Answer& answer) {
  if (answer.stream) answer.stream->close();
}

// GET, HEAD, OPTIONS and everything that is not a change of the server's data.
asio::awaitable<Answer> pass_through(std::shared_ptr<Proxy> proxy, std::shared_ptr<const ServerAddress> server,
                                     IncomingRequest request,
                                     std::string path, std::string key) {
  // Worked out first because the request is moved into the forward call below.
  bool wants_html = header_text(request.headers, "accept").value_or("").find("text/html") != std::string_view::npos;
  bool cacheable = request.method == "GET" && is_cacheable_path(path);
  // While offline, a cacheable GET does not wait for the server. Everything else is still tried.
  if (cacheable && !proxy->offline.online.load()) co_return serve_from_cache(*proxy, key, wants_html);

  auto result = co_await forward_to_server(proxy, *server, std::move(request), path, key);
  if (auto* answer = std::get_if<Answer>(&result)) {
    // For a path that is not cacheable, the 502 to 504 goes to the page unchanged and the gateway
    // stays online.
    if (cacheable && is_gateway_unavailable(answer->status)) {
      abandon(*answer);
      set_online(proxy->offline, false);
      co_return serve_from_cache(*proxy, key, wants_html);
    }
    if (path.starts_with("/api/auth/logout")) wipe_offline_data(proxy->offline);
    co_return std::move(*answer);
  }
  const auto& error = std::get<http::Error>(result);
  // Only these two kinds say that the server is out of reach. Other errors are logged and leave
  // the online flag alone.
  if (error.kind == http::ErrorKind::connect || error.kind == http::ErrorKind::timeout) {
    set_online(proxy->offline, false);
    if (cacheable) co_return serve_from_cache(*proxy, key, wants_html);
  } else {
    log::warn(target::proxy, "{}: {}", path, error.message);
  }
  co_return unreachable_response(path);
}

// The collection paths whose new members the client names itself, so that a change queued
// offline and its later edits refer to the same object.
bool names_new_member(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // "/api/boards/columns/7/tasks" splits into five parts with "columns" and "tasks" in place and
  // gives true; "/api/workspaces/7/pages" matches with four.
  auto s = split(path, '/');
  if (s.size() == 4) return s[0] == "api" && s[1] == "workspaces" && s[3] == "pages";
  if (s.size() != 5 || s[0] != "api" || s[1] != "boards") return false;
  return (s[2] == "columns" && s[4] == "tasks") || (s[2] == "tasks" && s[4] == "comments");
}

Answer queued_answer(const LocalAnswer& local) {
  Answer answer = empty_answer(local.status);
  answer.headers.push_back({"x-zelto-queued", "1"});
  if (local.body) {
    answer.headers.push_back({"Content-Type", "application/json"});
    answer.body = json_text(*local.body);
  }
  return answer;
}

Answer queue_change(Proxy& proxy, const std::string& method, const std::string& key,
                    const std::optional<nlohmann::json>& json) {
  auto local = queue_offline_change(proxy.offline, method, key, json);
  // None means that the change cannot be queued, and the page gets the offline 503.
  return local ? queued_answer(*local) : offline_unavailable();
}

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  auto value = header_text(headers, "content-length");
  return value ? http::parse_length(*value) : std::nullopt;
}

// POST, PUT, DELETE, … under /api/: sent now, or queued behind the outbox.
asio::awaitable<Answer> change(std::shared_ptr<Proxy> proxy, std::shared_ptr<const ServerAddress> server,
                               IncomingRequest request,
                               std::string path, std::string key) {
  std::string body;
  if (request.body) {
    auto length = declared_length(request.headers);
    // A declared length over the limit is refused before anything is read; read_all applies the
    // same limit to a body that declares none. A body of exactly the limit is accepted.
    if (length && *length > kChangeBodyLimit) co_return empty_answer(413);
    auto read = co_await http::read_all(*request.body, kChangeBodyLimit);
    if (std::holds_alternative<http::Error>(read)) co_return empty_answer(413);
    body = std::move(std::get<std::string>(read));
  }

  std::optional<nlohmann::json> json;
  if (header_text(request.headers, "content-type").value_or("").find("json") != std::string_view::npos &&
      !body.empty()) {
    // Text that does not parse leaves `json` empty: online it is forwarded as received, offline
    // the change is queued without a body.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) json = std::move(parsed);
  }
  // An id already in the body is kept. The new one is set before the send, so a change that fails
  // and is then queued carries the same id.
  if (json && request.method == "POST" && json->is_object() && names_new_member(path) && !json->contains("id")) {
    (*json)["id"] = crypto::uuid_v4();
  }
  // Written again from the parsed value, so that the forwarded bytes include the added id.
  if (json) body = json_text(*json);

  // Copied because the request is moved away below, while the method is still needed if the change
  // ends up queued.
  std::string method = request.method;
  // With changes waiting, a new one is queued even when online; sent directly, it would overtake
  // earlier edits of the same object.
  if (proxy->offline.online.load() && pending_count(proxy->offline) == 0) {
    // The stream has been read to its end, so the bytes take its place.
    request.body.reset();
    request.body_bytes = std::move(body);
    auto result = co_await forward_to_server(proxy, *server, std::move(request), path, key);
    if (auto* answer = std::get_if<Answer>(&result)) {
      // Any status other than 502 to 504 is the server's decision and goes to the page, errors
      // included.
      if (!is_gateway_unavailable(answer->status)) co_return std::move(*answer);
      abandon(*answer);
      set_online(proxy->offline, false);
    } else if (const auto& error = std::get<http::Error>(result);
               error.kind == http::ErrorKind::connect || error.kind == http::ErrorKind::timeout) {
      set_online(proxy->offline, false);
    } else {
      log::warn(target::proxy, "{}: {}", key, error.message);
      // For other errors the change is not queued; the page gets a 502 and the gateway stays
      // online.
      co_return empty_answer(502);
    }
  }
  co_return queue_change(*proxy, method, key, json);
}

// The path and query of the target: an absolute-form target ("http://host/x?y", which HTTP/1.1
// servers must accept) without its scheme and authority.
std::string_view path_and_query(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '?') return target;
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  auto rest = target.substr(scheme_end + 3);
  auto at = rest.find_first_of("/?");
  return at == std::string_view::npos ? std::string_view() : rest.substr(at);
}

// The origin form ("/path?query") and the absolute form ("http://host/path?query"). Any other
// target ("@host:port/x", "host:port", "*") names no path of the server.
bool is_supported_target(std::string_view target) {
  if (target.starts_with('/')) return true;
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto scheme = ascii_lower(target.substr(0, scheme_end));
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::string request_path(std::string_view target) {
  target = path_and_query(target);
  // Without a "?" find returns npos and substr keeps everything. "?y" leaves an empty path, which
  // becomes "/".
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? "/" : std::string(path);
}

// Unlike request_path it keeps the query, so "/x?a=1" and "/x?a=2" are separate cache entries.
// "?y" becomes "/?y".
std::string request_key(std::string_view target) {
  target = path_and_query(target);
  if (target.empty() || target.front() == '?') return "/" + std::string(target);
  return std::string(target);
}

bool is_local_cookie(std::string_view piece, std::string_view token) {
  piece = trim_blanks(piece);
  // The exact length rules out a token with anything appended and keeps the index of "=" in range.
  return piece.size() == kLocalCookie.size() + 1 + token.size() && piece.starts_with(kLocalCookie) &&
         piece[kLocalCookie.size()] == '=' && piece.substr(kLocalCookie.size() + 1) == token;
}

namespace {

// Wraps a finished answer so that plain functions can return it where a coroutine is expected.
asio::awaitable<Answer> ready(Answer answer) { co_return answer; }

// Past the local routes of the sign-in: the gateway's own pages, the setup page, or the server.
// Like handle_request, a plain function that picks the coroutine.
asio::awaitable<Answer> past_sign_in(std::shared_ptr<Proxy> proxy, IncomingRequest request, const std::string& path,
                                     const std::string& key) {
  // "/__zelto/" has 9 characters, so "/__zelto/boot" would be passed on as "boot".
  if (path.starts_with("/__zelto/")) return handle_local_route(std::move(proxy), std::move(request), path.substr(9));

  // Held for the whole request: a change of the address in the meantime does not affect it.
  auto server = server_address(*proxy);
  if (!server) return ready(setup_page());

  const bool upgrade = iequals_ascii(header_text(request.headers, "upgrade").value_or(""), "websocket");
  if (comes_from_another_site(request, path, upgrade, proxy->port)) return ready(forbidden());
  if (upgrade) {
    Answer answer;
    // Points at the URL inside the shared address but shares ownership of the whole, so nothing is
    // copied and the address outlives this function.
    answer.websocket_to = std::shared_ptr<const Url>(server, &server->url);
    return ready(std::move(answer));
  }

  // Both coroutines take path and key by value. They first run after this function has returned,
  // when references to the caller's strings would dangle.
  if (is_change(request.method, path)) return change(std::move(proxy), std::move(server), std::move(request), path, key);
  return pass_through(std::move(proxy), std::move(server), std::move(request), path, key);
}

// A sign-in start that the desktop may take itself; otherwise it goes on like any other.
asio::awaitable<Answer> sign_in_start(std::shared_ptr<Proxy> proxy, IncomingRequest request, std::string path,
                                      std::string key) {
  // The request is lent here and moved only in the next line, since it must still be whole if the
  // sign-in is not taken.
  if (auto taken = co_await intercept_provider_login(proxy, request)) co_return std::move(*taken);
  co_return co_await past_sign_in(std::move(proxy), std::move(request), path, key);
}

}  // namespace

// A plain function, not a coroutine: it picks the coroutine that answers. A frame of its own
// would be one more allocation for every request, and large: it would hold every branch's
// temporaries.
asio::awaitable<Answer> handle_request(std::shared_ptr<Proxy> proxy, IncomingRequest request) {
  if (!is_supported_target(request.target)) return ready(empty_answer(400));
  // Comes before every route, so the boot address and the sign-in return are also bound to the
  // gateway's own host names.
  if (!host_allowed(request, proxy->port)) return ready(forbidden());
  const std::string path = request_path(request.target);
  const std::string key = request_key(request.target);

  // Stands before the cookie check because the sign-in ends in the system browser, which does not
  // have the web view's cookie.
  if (path == "/__zelto/sso") return finish_desktop_sso(std::move(proxy), std::move(request));
  if (path == "/__zelto/boot") {
    // The token in the address takes the place of the cookie, which the redirect then sets.
    if (!boot_key_matches(request.target, proxy->token)) return ready(forbidden());
    return ready(boot_redirect(*proxy));
  }
  // From here on everything needs the cookie, the setup page and the gateway's own routes
  // included.
  if (!has_local_cookie(request, proxy->token)) return ready(forbidden());

  // Only a GET of a sign-in path can be taken; the rest skips that coroutine.
  if (request.method == "GET" && path.starts_with(server_api::login_prefix))
    return sign_in_start(std::move(proxy), std::move(request), path, key);
  return past_sign_in(std::move(proxy), std::move(request), path, key);
}

}  // namespace zelto
