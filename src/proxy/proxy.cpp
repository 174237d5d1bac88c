/*
 * Starts the local gateway and answers small questions about its state. Startup is one chain: a
 * loopback port is bound, the configuration takes on that port, the HTTP client and the token go
 * into a new shared Proxy, and only then do the offline store, the replay loop and the request
 * server get it. The order matters because the later steps read the configuration, client and
 * token without checking that they are there. The remaining functions work on that same Proxy from
 * whichever thread calls them, through its locks or a per-thread cache.
 */
#include "proxy/proxy.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/cookie_jar.hpp"
#include "offline/cache_store.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/server.hpp"

namespace zelto {

namespace asio = boost::asio;
using asio::ip::tcp;

bool HookSlot::set(UiHooks hooks) {
  std::lock_guard lock(mutex_);
  // The relaxed load is enough here because writers are serialised by the mutex. The release store
  // below pairs with the acquire load in get(), so a reader that sees true also sees the complete
  // hooks.
  if (ready_.load(std::memory_order_relaxed)) return false;
  hooks_ = std::move(hooks);
  ready_.store(true, std::memory_order_release);
  return true;
}

namespace {

// The configured port when it can be had, else one the system picks.
std::variant<tcp::acceptor, std::error_code> bind_listener(std::optional<std::uint16_t> port) {
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // Each attempt opens its own socket, and after the first error the remaining steps are skipped
  // and that error is returned.
  auto try_bind = [&](std::uint16_t p) -> std::variant<tcp::acceptor, std::error_code> {
    tcp::acceptor acceptor(runtime::io());
    boost::system::error_code ec;
    tcp::endpoint endpoint(loopback, p);
    acceptor.open(endpoint.protocol(), ec);
    // Asio opens sockets without FD_CLOEXEC: children (web processes, xdg-open) would hold the port.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::error_code(ec);
    return acceptor;
  };
  // A failure on the configured port is not reported: the caller sees an error only when the
  // system-picked port cannot be bound either. Port 0 counts as not configured.
  if (port && *port != 0) {
    auto bound = try_bind(*port);
    if (std::holds_alternative<tcp::acceptor>(bound)) return bound;
  }
  return try_bind(0);
}

http::CookieProvider cookie_provider(const std::shared_ptr<CookieJar>& jar) {
  // Weak: the client lives inside the Proxy that also holds the jar.
  std::weak_ptr<CookieJar> weak = jar;
  return {
      [weak](const std::string& url) {
        // Once the jar is gone, or if it was null from the start, requests go out without cookies
        // and received ones are dropped.
        auto jar = weak.lock();
        return jar ? jar->cookie_header_for(url) : std::string();
      },
      [weak](const std::string& url, const std::vector<std::string>& set_cookies) {
        if (auto jar = weak.lock()) jar->store(url, set_cookies);
      },
  };
}

}  // namespace

asio::awaitable<StartResult> start_proxy(Config config, std::shared_ptr<CookieJar> jar,
                                         StartOptions options) {
  auto bound = bind_listener(config.port);
  if (auto* error = std::get_if<std::error_code>(&bound)) co_return *error;
  auto acceptor = std::move(std::get<tcp::acceptor>(bound));

  boost::system::error_code ec;
  // Asked of the socket, not taken from the configuration: after a bind to port 0 only the socket
  // knows the number.
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) co_return std::error_code(ec);
  std::uint16_t port = endpoint.port();

  // An unset port also differs from the bound one. With 8080 configured but busy and 41873 picked
  // instead, 41873 is recorded and is the first port tried at the next start.
  if (config.port != port) {
    config.port = port;
    (void)save_config(config);  // the gateway runs on the bound port either way
  }

  http::Options client_options;
  // Must come before the jar is moved into the Proxy below, or the provider would watch a null
  // pointer.
  client_options.cookies = cookie_provider(jar);
  client_options.trusted_roots = options.trusted_roots;
  client_options.connect_timeout = options.connect_timeout;
  // Room for a few reads of the server's answer: with less, a download pauses and resumes
  // its transfer every few pieces, and each of those is a trip between threads.
  client_options.body_capacity = 512 * 1024;
  auto client = http::Client::create(std::move(client_options));
  // A bind error goes back to the caller, but without a client the process ends here.
  if (!client) {
    std::fputs("http client\n", stderr);
    std::exit(1);
  }

  auto proxy = std::make_shared<Proxy>();
  // Both boot_url and the local cookie carry this token, so it has to be set before the first
  // connection is served.
  proxy->token = crypto::hex_lower(crypto::random_bytes(32));
  proxy->jar = std::move(jar);
  proxy->client = std::move(client);
  *proxy->config.write() = std::move(config);
  proxy->port = port;

  // server_url reads the live configuration, so this has to follow the write above.
  open_offline_store(proxy->offline, server_url(*proxy));

  // The loop shares ownership, so the Proxy lives at least as long as the loop runs.
  runtime::spawn(sync_outbox_loop(proxy, std::move(options.replay)));

  serve_proxy(proxy, std::move(acceptor), options.head_timeout);
  log::info(target::proxy, "local proxy on 127.0.0.1:{}", port);
  co_return proxy;
}

std::shared_ptr<const ServerAddress> server_address(const Proxy& proxy) {
  // Every forwarded request asks; the address changes only when the user sets another.
  thread_local std::string last_text;
  thread_local std::shared_ptr<const ServerAddress> last;
  auto config = proxy.config.read();
  if (!config->server) return nullptr;
  // Compares the text, so a new address is noticed at the next call on each thread. A text that is
  // no URL leaves `last` null and is parsed again at every call.
  if (*config->server != last_text || !last) {
    auto url = Url::parse(*config->server);
    last = url ? std::make_shared<const ServerAddress>(ServerAddress{*url, url->origin()}) : nullptr;
    last_text = *config->server;
  }
  // Callers that still hold the previous address keep it alive; a change only replaces this
  // thread's pointer.
  return last;
}

std::optional<Url> server_url(const Proxy& proxy) {
  auto address = server_address(proxy);
  return address ? std::optional(address->url) : std::nullopt;
}

std::string local_origin(const Proxy& proxy) { return fmt::format("http://127.0.0.1:{}", proxy.port); }

std::string boot_url(const Proxy& proxy) {
  return fmt::format("{}/__zelto/boot?k={}", local_origin(proxy), proxy.token);
}

std::string cookie_header_for(const Proxy& proxy, const std::string& url) {
  return proxy.jar ? proxy.jar->cookie_header_for(url) : std::string();
}

bool external_navigation_allowed(const Proxy& proxy) {
  auto deadline = proxy.external_deadline.lock();
  // The end is exclusive: a window opened at 0 s still allows at 599 s and no longer at 600 s.
  return deadline->has_value() && proxy.now() < **deadline;
}

void clear_external_navigation(Proxy& proxy) { proxy.external_deadline.lock()->reset(); }

// Replaces the deadline and does not add to it: calls at 0 s and at 100 s leave a window that ends
// at 700 s.
void allow_external_navigation(Proxy& proxy) {
  auto now = proxy.now();
  *proxy.external_deadline.lock() = now + kExternalNavigationWindow;
}

}  // namespace zelto
