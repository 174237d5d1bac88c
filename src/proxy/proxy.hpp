#pragma once
// The local gateway's shared state: one `Proxy` per process, created by `start_proxy` and
// shared by the request handler, the replay loop, the desktop shell and the background service.
//
// No Asio or Beast header beyond the awaitable type: the shell and the service include this.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "offline/offline_state.hpp"
#include "platform/guarded.hpp"
#include "platform/url.hpp"
#include "proxy/replay_loop.hpp"

namespace zelto {

class CookieJar;
namespace http {
class Client;
}

// The live configuration behind a reader-writer lock: `proxy.config.read()->server`,
// `auto c = proxy.config.write(); c->port = 1; save_config(*c);`. Never held across a co_await.
class LiveConfig {
 public:
  template <typename Lock, typename U>
  class Access {
   public:
    Access(std::shared_mutex& mutex, U& value) : lock_(mutex), value_(&value) {}
    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }

   private:
    Lock lock_;
    U* value_;
  };

  Access<std::shared_lock<std::shared_mutex>, const Config> read() const { return {mutex_, value_}; }
  Access<std::unique_lock<std::shared_mutex>, Config> write() { return {mutex_, value_}; }

 private:
  mutable std::shared_mutex mutex_;
  Config value_;
};

// How the gateway asks the desktop shell for something. Callable from any thread.
struct UiHooks {
  std::function<void(const std::string& url)> open_url;
  std::function<void()> signed_in;
  std::function<void(const std::optional<std::string>& title)> quick_add_closed;
  std::function<void(std::uint64_t synced, std::uint64_t refused)> sync_finished;
  std::function<void(const std::string& url, bool sign_in)> open_moodle;
};

// Set once: the first set wins, later ones are dropped.
class HookSlot {
 public:
  bool set(UiHooks hooks);
  // Null until set; afterwards the hooks never change, so the pointer stays valid.
  const UiHooks* get() const { return ready_.load(std::memory_order_acquire) ? &hooks_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  UiHooks hooks_;
};

// The desktop sign-in in progress (at most one).
struct PendingSso {
  std::string state;
  std::string verifier;
  std::string provider;
  std::string redirect;  // in-app path, starts with "/"
  std::string url;       // browser start URL, opened again by sso-reopen
  std::optional<std::string> error;
  bool done = false;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct Proxy {
  std::string token;  // 64 lower-case hex digits, per launch
  std::shared_ptr<CookieJar> jar;
  std::shared_ptr<http::Client> client;
  LiveConfig config;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> external_deadline;
  Guarded<std::optional<PendingSso>> pending_sso;
  Guarded<std::optional<std::pair<std::string, bool>>> sso_support;  // (server origin, offered)
  HookSlot hooks;
  OfflineState offline;
  Guarded<std::optional<std::string>> start_path;  // taken by the first boot
  std::uint16_t port = 0;

  // The monotonic clock of the external-navigation deadline; tests replace it.
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
};

struct StartOptions {
  // PEM root authorities for the HTTP client in place of the built-in ones (tests: the fake
  // server's CA). Must outlive the gateway.
  std::string_view trusted_roots;
  // The replay loop's cycle and time limits (tests shorten the cycle).
  ReplayOptions replay;
  // How long a connection may take to send a complete request head, from its opening or its
  // last answer, before the gateway closes it (tests shorten it).
  std::chrono::milliseconds head_timeout{30000};
  // How long the HTTP client may take to connect to the server, TLS handshake included (tests
  // under a sanitizer lengthen it: a handshake there can take longer than the time it allows).
  std::chrono::milliseconds connect_timeout{5000};
};

using StartResult = std::variant<std::shared_ptr<Proxy>, std::error_code>;

// Binds 127.0.0.1 (the configured port, else an ephemeral one), records the bound port in
// config.toml, builds the HTTP client, opens the offline store, starts serving and logs
// "local proxy on 127.0.0.1:{port}". Runs on the shared runtime; the setup step waits for it.
boost::asio::awaitable<StartResult> start_proxy(Config config, std::shared_ptr<CookieJar> jar,
                                                StartOptions options = {});

// The configured server address, parsed; none when unset or not a URL.
std::optional<Url> server_url(const Proxy& proxy);
// The same, shared by the requests forwarded while the address stays: parsed once, not copied.
struct ServerAddress {
  Url url;
  std::string origin;  // url.origin()
};
std::shared_ptr<const ServerAddress> server_address(const Proxy& proxy);
// "http://127.0.0.1:{port}"
std::string local_origin(const Proxy& proxy);
// The main window's first address: the local origin, "/__zelto/boot?k=" and the token.
std::string boot_url(const Proxy& proxy);
// Cookie header value of the jar's cookies for `url` ("" when none), for the WebSocket clients.
std::string cookie_header_for(const Proxy& proxy, const std::string& url);

// The window in which the main view may follow a sign-in to another site.
bool external_navigation_allowed(const Proxy& proxy);
void clear_external_navigation(Proxy& proxy);
void allow_external_navigation(Proxy& proxy);  // now + 600 s

inline constexpr std::chrono::seconds kExternalNavigationWindow{600};

}  // namespace zelto
