#include "proxy/websocket_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509_vfy.h>

#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/tls_roots.hpp"
#include "platform/tls_store.hpp"
#include "proxy/proxy.hpp"

namespace zelto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a closing handshake may wait for the other end's close frame.
constexpr auto kCloseWait = std::chrono::seconds(5);

using PageSocket = websocket::stream<beast::tcp_stream&>;
using PlainSocket = websocket::stream<beast::tcp_stream>;
using SecureSocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using ServerSocket = std::variant<std::unique_ptr<PlainSocket>, std::unique_ptr<SecureSocket>>;

bool is_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::string> header_as_text(const bhttp::request_header<>& request,
                                          bhttp::field name) {
  auto it = request.find(name);
  if (it == request.end() || !is_text(it->value())) return std::nullopt;
  return std::string(it->value());
}

// What the framework's own upgrade would accept; anything else gets its rejection answer.
bool is_valid_upgrade(const bhttp::request_header<>& request) {
  if (!websocket::is_upgrade(request)) return false;
  auto key = request[bhttp::field::sec_websocket_key];
  return !key.empty() && key.size() <= 24 && request[bhttp::field::sec_websocket_version] == "13";
}

struct Target {
  bool secure;
  std::string host;         // for the connection: brackets of an IPv6 literal removed
  std::string port;
  std::string host_header;  // as written in URLs, with an explicit port
  std::string resource;     // the request's path and query
};

std::optional<Target> server_target(const Url& server, std::string_view request_target) {
  Target t;
  t.secure = server.scheme() == "https";
  std::string host = server.host();
  if (host.empty()) return std::nullopt;
  t.host_header = host + (server.port() ? ":" + std::to_string(*server.port()) : "");
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = host;
  auto port = server.port_or_default();
  t.port = std::to_string(port ? port : (t.secure ? 443 : 80));
  t.resource = request_target.empty() ? "/" : std::string(request_target);
  if (t.resource.front() != '/') return std::nullopt;
  return t;
}

// One client context for every wss connection, trusting exactly the built-in roots that the
// HTTP client trusts (never the system's store).
asio::ssl::context& tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    if (auto store = tls::make_store(tls::root_bundle())) SSL_CTX_set1_cert_store(c.native_handle(), store.get());
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct HandshakeHeaders {
  std::optional<std::string> cookie;
  std::string origin;
  std::optional<std::string> protocols;
};

template <typename Ws>
void decorate(Ws& ws, const HandshakeHeaders& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    if (headers.cookie) req.set(bhttp::field::cookie, *headers.cookie);
    req.set(bhttp::field::origin, headers.origin);
    if (headers.protocols) req.set(bhttp::field::sec_websocket_protocol, *headers.protocols);
  }));
}

std::string describe(const boost::system::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
    return "handshake refused with status " + std::to_string(res.result_int());
  return ec.message();
}

// Connects to the server and performs the client handshake; an error text on failure.
asio::awaitable<std::variant<ServerSocket, std::string>> connect_server(
    const Target& target, const HandshakeHeaders& headers) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  if (rec) co_return rec.message();
  beast::tcp_stream tcp_stream(executor);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
  if (cec) co_return cec.message();
  websocket::response_type response;
  if (!target.secure) {
    auto ws = std::make_unique<PlainSocket>(std::move(tcp_stream));
    decorate(*ws, headers);
    auto [ec] = co_await ws->async_handshake(response, target.host_header, target.resource, use_tuple);
    if (ec) co_return describe(ec, response);
    co_return ServerSocket(std::move(ws));
  }
  auto ws = std::make_unique<SecureSocket>(std::move(tcp_stream), tls_context());
  auto& ssl = ws->next_layer();
  SSL* handle = ssl.native_handle();
  const char* name = target.host.c_str();
  bool named = is_ip_literal(target.host)
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), name) == 1
                   : SSL_set_tlsext_host_name(handle, name) == 1 && SSL_set1_host(handle, name) == 1;
  if (!named) co_return "cannot verify the host name " + target.host;
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return hec.message();
  decorate(*ws, headers);
  auto [ec] = co_await ws->async_handshake(response, target.host_header, target.resource, use_tuple);
  if (ec) co_return describe(ec, response);
  co_return ServerSocket(std::move(ws));
}

asio::awaitable<void> answer_status(beast::tcp_stream& page, bhttp::status status) {
  bhttp::response<bhttp::empty_body> res{status, 11};
  res.set(bhttp::field::content_length, "0");
  res.set(bhttp::field::connection, "close");
  co_await bhttp::async_write(page, res, use_tuple);
  boost::system::error_code ignored;
  page.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

enum class Kind { ping, pong };

// Control frames seen while a read is in progress; sent on by their own small writer so a
// ping reaches the other side without waiting for the next message.
template <typename To>
struct ControlRelay {
  To& to;
  asio::any_io_executor executor;  // the relay's own (a strand in the gateway)
  std::deque<std::pair<Kind, std::string>> queue;
  bool writing = false;
  bool stopped = false;

  void push(Kind kind, beast::string_view payload) {
    if (stopped) return;
    queue.emplace_back(kind, std::string(payload));
    if (writing) return;
    writing = true;
    asio::co_spawn(executor, drain(), asio::detached);
  }

  asio::awaitable<void> drain() {
    while (!queue.empty() && !stopped) {
      auto [kind, payload] = std::move(queue.front());
      queue.pop_front();
      websocket::ping_data data(payload.data(), payload.size());
      auto [ec] = kind == Kind::ping ? co_await to.async_ping(data, use_tuple)
                                     : co_await to.async_pong(data, use_tuple);
      if (ec) break;
    }
    queue.clear();
    writing = false;
  }
};

// One direction: messages from `from` to `to`, whole and in order. When it ends, the
// sending half of `to` is closed with a close frame of the gateway's own.
template <typename From, typename To>
asio::awaitable<void> relay_direction(From& from, To& to, bool& ended) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [rec, n] = co_await from.async_read(buffer, use_tuple);
    if (rec) break;  // close frame, end of stream or error
    to.text(from.got_text());
    auto [wec, wn] = co_await to.async_write(buffer.data(), use_tuple);
    if (wec) break;
  }
  if (ended) co_return;  // the other direction got there first
  ended = true;
  beast::get_lowest_layer(to).expires_after(kCloseWait);
  co_await to.async_close(websocket::close_reason(websocket::close_code::none), use_tuple);
  // Release both connections now; the other direction's pending read ends with it.
  boost::system::error_code ignored;
  beast::get_lowest_layer(from).socket().close(ignored);
  beast::get_lowest_layer(to).socket().close(ignored);
}

template <typename Server>
asio::awaitable<void> pump_websocket_frames(PageSocket& page, Server& server) {
  // The wake-up order of the two directions is the executor's; both run on one strand.
  auto executor = co_await asio::this_coro::executor;
  ControlRelay<Server> to_server{server, executor};
  ControlRelay<PageSocket> to_page{page, executor};
  page.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) to_server.push(Kind::ping, payload);
    if (kind == websocket::frame_type::pong) to_server.push(Kind::pong, payload);
  });
  server.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) to_page.push(Kind::ping, payload);
    if (kind == websocket::frame_type::pong) to_page.push(Kind::pong, payload);
  });
  bool ended = false;
  co_await (relay_direction(page, server, ended) && relay_direction(server, page, ended));
  to_server.stopped = to_page.stopped = true;
  page.control_callback();
  server.control_callback();
  // A control writer may still be finishing on a closed socket: let it see the end.
  while (to_server.writing || to_page.writing) {
    asio::steady_timer tick(executor, std::chrono::milliseconds(1));
    co_await tick.async_wait(use_tuple);
  }
}

template <typename Server>
asio::awaitable<void> relay_websocket(PageSocket& page, Server& server) {
  auto none = websocket::stream_base::none();
  // No idle limit on a relayed connection; closing handshakes are bounded.
  page.set_option(websocket::stream_base::timeout{kCloseWait, none, false});
  server.set_option(websocket::stream_base::timeout{kCloseWait, none, false});
  page.read_message_max(0);
  server.read_message_max(0);
  co_await pump_websocket_frames(page, server);
}

}  // namespace

bool is_websocket_upgrade(std::optional<std::string_view> upgrade) {
  if (!upgrade || !is_text(*upgrade)) return false;
  return beast::iequals(*upgrade, "websocket");
}

asio::awaitable<void> bridge_websocket(const Proxy& proxy, const Url& server,
                                       const bhttp::request_header<>& request,
                                       beast::tcp_stream& page) {
  page.expires_never();
  auto protocols = header_as_text(request, bhttp::field::sec_websocket_protocol);
  PageSocket page_ws(page);
  bhttp::request<bhttp::empty_body> upgrade(request);
  if (!is_valid_upgrade(request)) {
    // The framework answers an invalid upgrade itself.
    co_await page_ws.async_accept(upgrade, use_tuple);
    co_return;
  }

  std::string target_text(request.target());
  auto path = target_text.substr(0, target_text.find('?'));
  auto target = server_target(server, target_text);
  if (!target) {
    co_await answer_status(page, bhttp::status::bad_gateway);
    co_return;
  }
  HandshakeHeaders headers;
  headers.origin = server.origin();
  auto cookie_url = Url::parse(headers.origin + path);
  std::string cookies = cookie_header_for(proxy, cookie_url ? cookie_url->str() : server.str());
  if (!cookies.empty()) headers.cookie = is_text(cookies) ? cookies : std::string();
  headers.protocols = protocols;

  auto connected = co_await connect_server(*target, headers);
  if (auto* error = std::get_if<std::string>(&connected)) {
    log::warn(target::proxy, "websocket {}: {}", path, *error);
    co_await answer_status(page, bhttp::status::bad_gateway);
    co_return;
  }

  std::optional<std::string> first_protocol;
  if (protocols) first_protocol = std::string(trim_blanks(std::string_view(*protocols).substr(0, protocols->find(','))));
  page_ws.set_option(websocket::stream_base::decorator([first_protocol](websocket::response_type& res) {
    if (first_protocol) res.set(bhttp::field::sec_websocket_protocol, *first_protocol);
  }));
  auto [aec] = co_await page_ws.async_accept(upgrade, use_tuple);
  auto& server_socket = std::get<ServerSocket>(connected);
  if (aec) co_return;  // the page went away: the server connection is dropped with it
  co_await std::visit([&](auto& ws) { return relay_websocket(page_ws, *ws); }, server_socket);
}

}  // namespace zelto
