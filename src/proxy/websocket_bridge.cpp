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

#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/websocket_client.hpp"
#include "proxy/proxy.hpp"
#include "proxy/request_handler.hpp"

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

// Messages from `from` to `to`, whole and in order, until one cannot be read or sent; the
// close code that `to` is then given.
template <typename From, typename To>
asio::awaitable<websocket::close_code> relay_messages(From& from, To& to) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [rec, n] = co_await from.async_read(buffer, use_tuple);
    // A message over the WebSocket layer's limit: `from` has been closed with 1009 already,
    // and `to` hears the same.
    if (rec == websocket::error::message_too_big) co_return websocket::close_code::too_big;
    if (rec) co_return websocket::close_code::none;  // close frame, end of stream or error
    to.text(from.got_text());
    auto [wec, wn] = co_await to.async_write(buffer.data(), use_tuple);
    if (wec) co_return websocket::close_code::none;
  }
}

// One direction. When it ends, the sending half of `to` is closed with a close frame of the
// gateway's own, and both connections are released, whatever ended it.
template <typename From, typename To>
asio::awaitable<void> relay_direction(From& from, To& to, bool& ended) {
  auto code = websocket::close_code::none;
  try {
    code = co_await relay_messages(from, to);
  } catch (const std::exception& e) {
    log::debug(target::proxy, "websocket relay failed: {}", e.what());
  }
  if (ended) co_return;  // the other direction got there first
  ended = true;
  beast::get_lowest_layer(to).expires_after(kCloseWait);
  co_await to.async_close(websocket::close_reason(code), use_tuple);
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
  // No idle limit on a relayed connection; closing handshakes are bounded. Messages and
  // frames are limited by the WebSocket layer's own default.
  page.set_option(websocket::stream_base::timeout{kCloseWait, none, false});
  server.set_option(websocket::stream_base::timeout{kCloseWait, none, false});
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

  const std::string path = request_path(request.target());
  auto target = ws::target_on(server, request_key(request.target()));
  if (!target) {
    co_await answer_status(page, bhttp::status::bad_gateway);
    co_return;
  }
  ws::HandshakeHeaders headers;
  headers.origin = server.origin();
  auto cookie_url = server.with_target(path);
  std::string cookies = cookie_header_for(proxy, cookie_url ? *cookie_url : server.str());
  if (!cookies.empty()) headers.cookie = is_text(cookies) ? cookies : std::string();
  headers.protocols = protocols;

  auto connected = co_await ws::connect(*target, headers);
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
  auto& server_socket = std::get<ws::Socket>(connected);
  if (aec) co_return;  // the page went away: the server connection is dropped with it
  co_await std::visit([&](auto& socket) { return relay_websocket(page_ws, *socket); }, server_socket);
}

}  // namespace zelto
