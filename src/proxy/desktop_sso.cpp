/*
 * Signs the user in through the desktop browser while the app's page waits.
 * intercept_provider_login takes over a provider login when the server offers this, records a
 * PendingSso with fresh secrets and opens the server's start URL; finish_desktop_sso then handles
 * the return, matching the state and exchanging the code with the verifier for a session. The
 * status, reopen, cancel and in-app handlers work on the same single pending slot, which is
 * guarded by a lock that is released before network calls and hooks.
 */
#include "proxy/desktop_sso.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

#include "config/cookie_jar.hpp"
#include "config/session_store.hpp"
#include "offline/server_api.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "proxy/pages.hpp"
#include "proxy/proxy.hpp"
#include "proxy/request_handler.hpp"
#include "proxy/text.hpp"

namespace zelto {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kWaitPage = "/__zelto/sso-wait";
constexpr std::string_view kExchangeFailed = "exchange_failed";

// 303 makes the browser follow with a GET, whatever method the request had.
Answer see_other(std::string location) {
  Answer answer = empty_answer(303);
  answer.headers.push_back({"Location", std::move(location)});
  return answer;
}

// A header value carries only TAB and visible ASCII; anything else could end the header early.
bool is_location_value(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess matched. It reads a.size() bytes of both, hence the length test first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The false argument turns off exceptions: bad input gives a discarded value, which becomes none
// here.
std::optional<json> parse_json(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Asks the server whether it offers the desktop sign-in. None: no answer or no JSON, so
// nothing is decided and nothing is cached.
asio::awaitable<std::optional<bool>> probe_desktop_sso(Proxy& proxy, const Url& server) {
  http::Request request;
  request.url = server.with_target(server_api::health).value_or("");
  request.timeout = probe_limits().sign_in;
  auto result = co_await proxy.client->fetch(std::move(request));
  auto* response = std::get_if<http::FullResponse>(&result);
  if (!response) co_return std::nullopt;
  auto body = parse_json(response->body);
  if (!body) co_return std::nullopt;
  // JSON without a boolean "desktop_sso" is a definite no, which the caller caches, unlike none.
  const bool offered = body->is_object() && body->contains("desktop_sso") && (*body)["desktop_sso"].is_boolean() &&
                       (*body)["desktop_sso"].get<bool>();
  co_return offered;
}

// The cache holds one origin with its answer, so a change of server leads to a new probe. The
// block around the lookup drops the lock before the probe suspends.
asio::awaitable<bool> desktop_sso_offered(Proxy& proxy, const Url& server) {
  const std::string origin = server.origin();
  {
    auto cached = proxy.sso_support.lock();
    if (*cached && (*cached)->first == origin) co_return (*cached)->second;
  }
  auto offered = co_await probe_desktop_sso(proxy, server);
  // Falls back to the ordinary login this time, storing nothing, so the next login asks again.
  if (!offered) co_return false;
  *proxy.sso_support.lock() = std::pair{origin, *offered};
  co_return *offered;
}

std::string provider_of(std::string_view path) {
  while (path.starts_with(server_api::login_prefix)) path.remove_prefix(server_api::login_prefix.size());
  return std::string(path);
}

}  // namespace

// One shared instance, returned by reference: a change made through it applies to later probes.
ProbeLimits& probe_limits() {
  static ProbeLimits limits;
  return limits;
}

// 256 random bits, written in an alphabet that can stand in a query without escaping.
std::string random_urlsafe_token() {
  const crypto::Bytes bytes = crypto::random_bytes(32);
  return crypto::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Keeps RFC 3986's unreserved characters and escapes each other byte by itself: "/a b" gives
// "%2Fa%20b", and a two-byte UTF-8 letter gives two escapes. The unsigned type keeps c >> 4 within
// kHex for bytes from 0x80 up.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Hashes the verifier's text, not the random bytes behind it. The start URL carries only this
// challenge; the verifier itself is first sent in the exchange.
std::string s256_challenge(std::string_view verifier) { return crypto::base64url(crypto::sha256(verifier)); }

bool is_in_app_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // "//host" and "/\host" leave the site; browsers drop tabs and line breaks before parsing,
  // so "/\t/host" would too.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Looks only at the header's start: "fr-CA,en" counts, "en,fr;q=0.9" does not.
bool prefers_french(const http::Headers& headers) {
  auto language = header_text(headers, "accept-language");
  return language && language->starts_with("fr");
}

// None means the request is not taken over. The method and path are checked first, so other
// requests never wait for the probe. `request` is read again after that wait, so the caller must
// keep it alive.
asio::awaitable<std::optional<Answer>> intercept_provider_login(std::shared_ptr<Proxy> proxy,
                                                                const IncomingRequest& request) {
  if (request.method != "GET") co_return std::nullopt;
  const std::string path = request_path(request.target);
  if (!path.starts_with(server_api::login_prefix)) co_return std::nullopt;
  auto server = server_url(*proxy);
  if (!server) co_return std::nullopt;
  if (!co_await desktop_sso_offered(*proxy, *server)) co_return std::nullopt;

  PendingSso pending;
  pending.provider = provider_of(path);
  auto redirect = query_param(request.target, "redirect");
  // A missing or refused redirect becomes "/", so the stored value is an in-app path in each case.
  pending.redirect = redirect && is_in_app_path(*redirect) ? *redirect : "/";
  pending.state = random_urlsafe_token();
  pending.verifier = random_urlsafe_token();
  pending.url = server
                    ->with_target(std::string(server_api::desktop_start) +
                                  "?provider=" + percent_encode(pending.provider) +
                                  "&port=" + std::to_string(proxy->port) + "&state=" + pending.state +
                                  "&challenge=" + s256_challenge(pending.verifier))
                    .value_or("");
  // Copied because `pending` is moved away before the hook needs the URL. Storing it replaces an
  // earlier sign-in, whose state then no longer matches.
  const std::string url = pending.url;
  // Recorded before the browser opens, so even an instant return finds its sign-in.
  *proxy->pending_sso.lock() = std::move(pending);
  if (auto* hooks = proxy->hooks.get()) hooks->open_url(url);
  co_return json_answer(200, json{{"url", kWaitPage}});
}

asio::awaitable<Answer> finish_desktop_sso(std::shared_ptr<Proxy> proxy, IncomingRequest request) {
  const bool french = prefers_french(request.headers);
  auto code = query_param(request.target, "code");
  auto state = query_param(request.target, "state");
  if (!code || !state) co_return sso_result_page(french, false);

  std::string verifier;
  {
    auto pending = proxy->pending_sso.lock();
    // The `done` test keeps a completed sign-in from being used again; a wrong state leaves the
    // pending one as it was.
    if (!*pending || (*pending)->done || !same_secret((*pending)->state, *state)) {
      co_return sso_result_page(french, false);
    }
    // Copied out so that the lock is not held while the exchange is awaited.
    verifier = (*pending)->verifier;
  }
  auto server = server_url(*proxy);
  if (!server) co_return sso_result_page(french, false);

  http::Request exchange;
  exchange.method = "POST";
  exchange.url = server->with_target(server_api::desktop_exchange).value_or("");
  exchange.headers.push_back({"Content-Type", "application/json"});
  exchange.body = json_text(json{{"code", *code}, {"verifier", verifier}});
  auto result = co_await proxy->client->fetch(std::move(exchange));
  // Saved before the outcome is looked at, since the exchange's answer may have changed the
  // cookies.
  save_cookie_store(*proxy->jar);

  auto* response = std::get_if<http::FullResponse>(&result);
  const bool success = response && response->status >= 200 && response->status <= 299;
  {
    auto pending = proxy->pending_sso.lock();
    // The slot may have been emptied by a cancel or the in-app way during the exchange.
    if (*pending) {
      if (success) (*pending)->done = true;
      else (*pending)->error = std::string(kExchangeFailed);
    }
  }
  if (success) {
    if (auto* hooks = proxy->hooks.get()) hooks->signed_in();
  }
  co_return sso_result_page(french, success);
}

Answer sso_status(Proxy& proxy) {
  // Held to the end of the function, because `sso` refers into the locked slot.
  auto pending = proxy.pending_sso.lock();
  if (!*pending) return json_answer(200, json{{"pending", false}, {"done", false}});
  const PendingSso& sso = **pending;
  return json_answer(200, json{{"pending", !sso.done},
                          {"done", sso.done},
                          {"error", sso.error ? json(*sso.error) : json(nullptr)},
                          {"redirect", sso.redirect}});
}

// Opens the recorded URL again with the same state and verifier, so a return from either window
// can finish the sign-in. With nothing pending it still answers 204.
Answer sso_reopen(Proxy& proxy) {
  std::optional<std::string> url;
  {
    auto pending = proxy.pending_sso.lock();
    if (*pending) url = (*pending)->url;
  }
  if (url) {
    if (auto* hooks = proxy.hooks.get()) hooks->open_url(*url);
  }
  return empty_answer(204);
}

Answer sso_cancel(Proxy& proxy) {
  // With the slot empty, a browser return that comes later fails the check in finish_desktop_sso.
  proxy.pending_sso.lock()->reset();
  return see_other("/login");
}

asio::awaitable<Answer> sso_inapp(std::shared_ptr<Proxy> proxy) {
  // Takes the sign-in out in one step under the lock, so a second call finds nothing and goes to
  // the login page, as does a late browser return to its failure page.
  std::optional<PendingSso> pending = std::exchange(*proxy->pending_sso.lock(), std::nullopt);
  auto server = server_url(*proxy);
  if (!pending || !server) co_return see_other("/login");

  http::Request request;
  // The provider is a path piece of a checked request target, kept as it was escaped there.
  request.url = server->with_target(std::string(server_api::login_prefix) + pending->provider +
                                    "?redirect=" + percent_encode(pending->redirect))
                    .value_or("");
  auto result = co_await proxy->client->fetch(std::move(request));
  save_cookie_store(*proxy->jar);

  // The server's own answer to this request names the provider's page; its status plays no part.
  if (auto* response = std::get_if<http::FullResponse>(&result)) {
    auto body = parse_json(response->body);
    if (body && body->is_object() && body->contains("url") && (*body)["url"].is_string()) {
      const std::string url = (*body)["url"].get<std::string>();
      // The URL comes from a response body and goes into a Location header, so it must hold no
      // line break.
      if (is_location_value(url)) {
        // Allowed before the redirect is answered, since the page's next navigation leaves the app
        // for the provider.
        allow_external_navigation(*proxy);
        co_return see_other(url);
      }
    }
  }
  co_return see_other("/login?error=provider_error");
}

}  // namespace zelto
