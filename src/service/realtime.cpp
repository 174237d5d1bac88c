/*
 * Keeps one workspace's WebSocket open and passes its parsed messages to handle_ws_message. The
 * loop looks up the server, makes one attempt that lasts as long as the connection does, then
 * sleeps and tries again. The attempt's result steers the back-off: an error text lets the delay
 * grow, while a connection that opened and later ended resets it.
 */
#include "service/realtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

#include "offline/server_api.hpp"
#include "platform/log.hpp"
#include "platform/websocket_client.hpp"
#include "proxy/proxy.hpp"
#include "service/notification_texts.hpp"
#include "service/service.hpp"

namespace zelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Makes an awaited operation return its error code as a value instead of throwing, so
// read_messages can tell cancellation from a lost connection.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads until the connection ends; the server's pings are answered by the stream itself.
template <typename Socket>
asio::awaitable<void> read_messages(Socket& socket, const std::string& workspace_id, Service& service) {
  auto none = beast::websocket::stream_base::none();
  // No idle limit of our own: a silent connection stays until the system reports it broken,
  // which TCP keep-alive makes it do when the peer vanished.
  socket.set_option(beast::websocket::stream_base::timeout{std::chrono::seconds(5), none, false});
  for (;;) {
    // A fresh buffer for each message: async_read appends, so a reused one would still hold the
    // previous text.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await socket.async_read(buffer, use_tuple);
    // Cancellation must leave by exception; a plain return would look like an ended connection and
    // lead to another attempt.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
    if (!socket.got_text()) continue;
    // With exceptions turned off, malformed JSON gives a discarded value, which is skipped without
    // ending the connection.
    auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!message.is_discarded()) handle_ws_message(service, workspace_id, message);
  }
}

// One attempt: none when it connected (and has ended since), else the error's text.
asio::awaitable<std::optional<std::string>> connect_and_listen(const Url& server, const std::string& workspace_id,
                                                               Service& service) {
  auto target = ws::target_on(server, server_api::realtime_path(workspace_id));
  if (!target) co_return "invalid address " + realtime_address(server, workspace_id);
  ws::HandshakeHeaders headers;
  headers.origin = server.origin();
  // Looked up anew on each attempt, so a reconnect uses the cookies held at that moment.
  std::string cookie = cookie_header_for(*service.proxy, headers.origin + std::string(server_api::realtime));
  if (!cookie.empty()) headers.cookie = std::move(cookie);
  auto connected = co_await ws::connect(
      *target, headers, {.limit = service.limits.realtime_handshake, .keepalive = service.limits.realtime_keepalive});
  if (auto* error = std::get_if<std::string>(&connected)) co_return *error;
  // The open socket belongs to `connected` in this frame, which stays alive until reading has
  // ended; read_messages only borrows it.
  co_await std::visit([&](auto& socket) { return read_messages(*socket, workspace_id, service); },
                      std::get<ws::Socket>(connected));
  co_return std::nullopt;
}

}  // namespace

// Starting from 2 s the waits run 4, 8, 16, 32, 64 and then 120, since 128 is capped; 120 stays
// 120.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, kLongestReconnectDelay);
}

std::string realtime_address(const Url& server, const std::string& workspace_id) {
  const std::string scheme = server.scheme() == "https" ? "wss" : "ws";
  const std::string port = server.port() ? ":" + std::to_string(*server.port()) : std::string();
  return scheme + "://" + server.host() + port + server_api::realtime_path(workspace_id);
}

asio::awaitable<void> realtime_loop(const std::string& workspace_id, Service& service) {
  std::chrono::seconds delay = kFirstReconnectDelay;
  for (;;) {
    // Read again before each attempt, so a changed server takes effect at the next reconnect.
    const auto server = server_url(*service.proxy);
    if (!server) co_return;
    if (auto error = co_await connect_and_listen(*server, workspace_id, service))
      log::debug(target::service, "realtime {}: {}", workspace_id, *error);
    else
      delay = kFirstReconnectDelay;
    co_await service.clock.sleep(delay);
    // Doubled after the sleep: a connection that ends is retried after 2 s, and if that attempt
    // fails the next wait is 4 s.
    delay = next_reconnect_delay(delay);
  }
}

// Both parameters are held by value in this coroutine's frame, because realtime_loop takes
// references that must stay valid across its suspensions.
asio::awaitable<void> realtime_task(std::string workspace_id, std::shared_ptr<Service> service) {
  co_await realtime_loop(workspace_id, *service);
}

}  // namespace zelto
