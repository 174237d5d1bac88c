#include "proxy/local_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>

#include <string>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "config/session_store.hpp"
#include "latex/compile.hpp"
#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "offline/server_api.hpp"
#include "platform/blocking_pool.hpp"
#include "proxy/desktop_sso.hpp"
#include "proxy/pages.hpp"
#include "proxy/proxy.hpp"

namespace zelto {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t kTrimAfter = 16u << 20;

Answer setup_error(std::string_view code) { return json_answer(400, json{{"error", code}}); }

// The whole body up to `limit` bytes; none when it is longer or breaks off.
asio::awaitable<std::optional<std::string>> read_body(IncomingRequest& request, std::size_t limit) {
  if (request.body_bytes) {
    if (request.body_bytes->size() > limit) co_return std::nullopt;
    co_return std::move(*request.body_bytes);
  }
  if (!request.body) co_return std::string();
  auto result = co_await http::read_all(*request.body, limit);
  if (auto* text = std::get_if<std::string>(&result)) co_return std::move(*text);
  request.body->close();
  co_return std::nullopt;
}

// The member `key` of a JSON object body when it is a string.
std::optional<std::string> string_member(std::string_view body, std::string_view key) {
  json value = json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Length of the UTF-8 white-space character (Unicode White_Space) at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned cp = ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    if ((b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
          cp == 0x205f || cp == 0x3000) {
        return 3;
      }
    }
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

enum class Probe { zelto, not_zelto, unreachable };

// GET /api/health within the setup limit. Running out of time before the headers means
// unreachable; while the body is read, not a Zelto server.
asio::awaitable<Probe> probe_zelto_server(Proxy& proxy, const Url& server) {
  http::Request request;
  request.url = server.with_target(server_api::health).value_or("");
  request.timeout = probe_limits().setup;
  auto sent = co_await proxy.client->send(std::move(request));
  auto* response = std::get_if<http::Response>(&sent);
  if (!response) co_return Probe::unreachable;
  if (!response->body) co_return Probe::not_zelto;
  auto body = co_await http::read_all(*response->body);
  auto* text = std::get_if<std::string>(&body);
  if (!text) co_return Probe::not_zelto;
  json health = json::parse(*text, nullptr, false);
  const bool ok = health.is_object() && health.contains("status") && health["status"].is_string() &&
                  health["status"].get<std::string>() == "ok";
  co_return ok ? Probe::zelto : Probe::not_zelto;
}

asio::awaitable<Answer> choose_server(std::shared_ptr<Proxy> proxy, IncomingRequest request) {
  auto body = co_await read_body(request, kSetupBodyLimit);
  if (!body) co_return empty_answer(400);
  auto url = normalise_server_address(string_member(*body, "server").value_or(""));
  if (!url) co_return setup_error("invalid_url");
  const std::string origin = url->origin();

  switch (co_await probe_zelto_server(*proxy, *url)) {
    case Probe::unreachable: co_return setup_error("unreachable");
    case Probe::not_zelto: co_return setup_error("not_zelto");
    case Probe::zelto: break;
  }

  // A new server, or the same one chosen again, starts without a session.
  clear_session(*proxy->jar);
  {
    auto config = proxy->config.write();
    config->server = origin;
    (void)save_config(*config);  // a failed save leaves the new server live until the next start
  }
  open_offline_store(proxy->offline, Url::parse(origin));
  co_return json_answer(200, json{{"server", origin}});
}

Answer client_status(const Proxy& proxy) {
  auto server = server_url(proxy);
  return json_answer(200, json{{"server", server ? json(server->str()) : json(nullptr)}, {"version", ZELTO_VERSION}});
}

asio::awaitable<Answer> open_moodle(std::shared_ptr<Proxy> proxy, IncomingRequest request) {
  const std::string body = (co_await read_body(request, kSmallBodyLimit)).value_or("");
  json value = json::parse(body, nullptr, false);
  std::optional<Url> url;
  bool sign_in = false;
  if (value.is_object()) {
    auto it = value.find("url");
    if (it != value.end() && it->is_string()) url = Url::parse(it->get<std::string>());
    auto login = value.find("login");
    sign_in = login != value.end() && login->is_boolean() && login->get<bool>();
  }
  const UiHooks* hooks = proxy->hooks.get();
  if (!url || !url->is_http() || url->host().empty() || !hooks) co_return empty_answer(400);
  hooks->open_moodle(url->str(), sign_in);
  co_return empty_answer(204);
}

asio::awaitable<Answer> close_quick_add(std::shared_ptr<Proxy> proxy, IncomingRequest request, bool created) {
  const std::string body = (co_await read_body(request, kSmallBodyLimit)).value_or("");
  std::optional<std::string> title;
  if (created) title = string_member(body, "title").value_or("");
  if (const UiHooks* hooks = proxy->hooks.get()) hooks->quick_add_closed(title);
  co_return empty_answer(204);
}

// Ends when the page's connection is closed (a fetch aborted, a page left); never while it
// is open. A copy of the socket is watched so that the server's own waits on it are not
// disturbed; once the page sends more (a pipelined request), it is open for good.
asio::awaitable<void> page_left(int connection) {
  auto executor = co_await asio::this_coro::executor;
  const int copy = connection < 0 ? -1 : ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    asio::posix::stream_descriptor watch(executor, copy);
    for (;;) {
      auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) break;
      char byte;
      const ssize_t got = ::recv(copy, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
      if (got > 0) break;
    }
  }
  asio::steady_timer never(executor, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// A bundle may be hundreds of megabytes and a compile minutes long: the body is read as a
// bundle and the reply written out on the blocking pool, and the compile waits without
// holding the worker, which goes on serving the page's other requests. A compile whose page
// has gone ends at once, its programs killed.
asio::awaitable<Answer> compile_bundle(IncomingRequest request) {
  // Taken in as it comes, the files' data into a temporary file: memory stays small whatever
  // the size of the bundle.
  latex::BundleSpool spool;
  bool readable = true;
  std::size_t length = 0;
  if (request.body_bytes) {
    length = request.body_bytes->size();
    if (length > kLatexBodyLimit) co_return empty_answer(413);
    readable = co_await runtime::run_blocking([&] { return spool.feed(*request.body_bytes); });
  } else if (request.body) {
    for (;;) {
      auto next = co_await request.body->read();
      auto* piece = std::get_if<std::string>(&next);
      if (piece && piece->empty()) break;
      if (piece) length += piece->size();
      if (!piece || length > kLatexBodyLimit) {
        request.body->close();
        co_return empty_answer(413);
      }
      // One that cannot be a bundle is read on to its end all the same: a body too long is
      // told first.
      if (readable) readable = co_await runtime::run_blocking([&] { return spool.feed(*piece); });
    }
  }
  std::optional<latex::Bundle> bundle;
  if (readable) bundle = co_await runtime::run_blocking([&] { return spool.finish(); });
  if (spool.error()) {
    co_return json_answer(200, json{{"ok", false}, {"pdf", nullptr}, {"log", latex::os_error_text(spool.error())}});
  }
  if (!bundle) co_return empty_answer(400);
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (latex::compile_latex(std::move(*bundle), {}, &spool) || page_left(request.connection));
  // What a large compile took (the bundle's pieces, the PDF and its text) goes back to the
  // system rather than staying with the process.
  if (length > kTrimAfter) co_await runtime::run_blocking([] { ::malloc_trim(0); });
  if (ended.index() == 1) co_return empty_answer(204);  // no one is there to read it
  json reply = std::get<0>(std::move(ended));
  co_return co_await runtime::run_blocking([&] { return json_answer(200, reply); });
}

}  // namespace

std::optional<Url> normalise_server_address(std::string_view typed) {
  std::string_view text = trim_unicode_space(typed);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string address(text);
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto url = Url::parse(address);
  if (!url || !url->is_http() || url->host().empty()) return std::nullopt;
  return Url::parse(url->origin());
}

asio::awaitable<Answer> handle_local_route(std::shared_ptr<Proxy> proxy, IncomingRequest request,
                                           std::string sub_path) {
  if (request.method == "GET") {
    if (sub_path == "net") co_return json_answer(200, net_status(proxy->offline));
    if (sub_path == "setup") co_return setup_page();
    if (sub_path == "status") co_return client_status(*proxy);
    if (sub_path == "sso-wait") co_return sso_wait_page();
    if (sub_path == "quick-add") co_return quick_add_page();
    if (sub_path == "sso-inapp") co_return co_await sso_inapp(std::move(proxy));
    if (sub_path == "sso-status") co_return sso_status(*proxy);
    if (sub_path == "sso-cancel") co_return sso_cancel(*proxy);
  } else if (request.method == "POST") {
    if (sub_path == "setup") co_return co_await choose_server(std::move(proxy), std::move(request));
    if (sub_path == "sso-reopen") co_return sso_reopen(*proxy);
    if (sub_path == "net/dismiss") {
      clear_failed(proxy->offline);
      co_return empty_answer(204);
    }
    if (sub_path == "moodle/open") co_return co_await open_moodle(std::move(proxy), std::move(request));
    if (sub_path == "latex/compile") co_return co_await compile_bundle(std::move(request));
    if (sub_path == "quick-add/done") co_return co_await close_quick_add(std::move(proxy), std::move(request), true);
    if (sub_path == "quick-add/close") {
      co_return co_await close_quick_add(std::move(proxy), std::move(request), false);
    }
  }
  co_return empty_answer(404);
}

}  // namespace zelto
