#pragma once
// The desktop sign-in: when the server offers it, the web application's provider sign-in moves
// from the window into the system browser, and comes back as a one-time code that the gateway
// trades for the session with a verifier only it knows (PKCE with S256).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "proxy/answer.hpp"

namespace zelto {

struct Proxy;

// GET /api/auth/login/{provider} on a server that announces "desktop_sso": opens the browser
// on the server's desktop start page and answers {"url": "/__zelto/sso-wait"}. None when the
// request is not taken; it is then forwarded like any other.
boost::asio::awaitable<std::optional<Answer>> intercept_provider_login(std::shared_ptr<Proxy> proxy,
                                                                       const IncomingRequest& request);

// "/__zelto/sso": the browser comes back with "code" and "state". Always the result page.
boost::asio::awaitable<Answer> finish_desktop_sso(std::shared_ptr<Proxy> proxy, IncomingRequest request);

// The routes of the sign-in wait page.
Answer sso_status(Proxy& proxy);
Answer sso_reopen(Proxy& proxy);
Answer sso_cancel(Proxy& proxy);
boost::asio::awaitable<Answer> sso_inapp(std::shared_ptr<Proxy> proxy);

// 32 random bytes as unpadded URL-safe base64: 43 characters.
std::string random_urlsafe_token();
// Every byte but ASCII letters, digits and "-_.~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// Unpadded URL-safe base64 of the SHA-256 of the verifier: the S256 challenge.
std::string s256_challenge(std::string_view verifier);

// A path inside the web application: starts with "/" and is not scheme-relative.
bool is_in_app_path(std::string_view path);
// Accept-Language (as header text) begins with "fr".
bool prefers_french(const http::Headers& headers);

// How long the gateway waits for the server's health answers; tests shorten them.
struct ProbeLimits {
  std::chrono::milliseconds sign_in{5'000};  // is the desktop sign-in offered?
  std::chrono::milliseconds setup{10'000};   // is the chosen address a Zelto server?
};
ProbeLimits& probe_limits();

}  // namespace zelto
