/*
 * Starts a real gateway on the loopback address and talks to it over plain TCP connections. A test
 * calls start_gateway and keeps the result in proxy; the helpers for Host, cookie and requests
 * read port and token from it, so they may be used only after a successful start. Requests pass
 * from window through request to exchange, and a test can enter at the level where it needs to
 * change something.
 */
#pragma once
// A started gateway in its own temporary home, and requests to it as the main window sends them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "raw_http.hpp"
#include "support/sanitizer_room.hpp"
#include "support/temp_home.hpp"

namespace zelto::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Blocks until the start has finished. On failure it records a test failure and returns null, so
// callers assert on the pointer before using it. Without a jar the gateway gets an empty one of
// its own.
inline std::shared_ptr<Proxy> start_gateway(Config config, std::shared_ptr<CookieJar> jar = nullptr,
                                            StartOptions options = {}) {
  if (!jar) jar = std::make_shared<CookieJar>();
  options.connect_timeout = sanitizer_room(options.connect_timeout);
  auto result = runtime::block_on(start_proxy(std::move(config), std::move(jar), std::move(options)));
  if (auto* error = std::get_if<std::error_code>(&result)) {
    ADD_FAILURE() << "start_proxy: " << error->message();
    return nullptr;
  }
  return std::get<std::shared_ptr<Proxy>>(result);
}

class GatewayFixture : public ::testing::Test {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(proxy->port); }
  std::string local_cookie() const { return "zelto_local=" + proxy->token; }

  // Host and local cookie of the main window, then `extra`.
  HeaderList window_headers(HeaderList extra = {}) const {
    HeaderList headers = {{"Host", host()}, {"Cookie", local_cookie()}};
    for (auto& header : extra) headers.push_back(std::move(header));
    return headers;
  }

  // Opens a new connection for each call, so no state carries over between requests. The head flag
  // is needed because a HEAD response has no body even when it states a length.
  RawResponse exchange(const std::string& bytes, bool head = false) {
    RawConnection connection(proxy->port);
    connection.send(bytes);
    return connection.read(head);
  }
  RawResponse request(std::string_view method, std::string_view target, HeaderList headers,
                      std::string_view body = {}) {
    return exchange(request_text(method, target, headers, body), method == "HEAD");
  }
  // As the main window: with Host and the local cookie.
  RawResponse window(std::string_view method, std::string_view target, HeaderList extra = {},
                     std::string_view body = {}) {
    return request(method, target, window_headers(std::move(extra)), body);
  }

  // Declared before proxy, so the temporary home exists first and is destroyed after the fixture
  // has released its gateway.
  TempHome home;
  std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
  std::shared_ptr<Proxy> proxy;
};

}  // namespace zelto::testing
