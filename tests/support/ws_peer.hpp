#pragma once
// One WebSocket connection of the test side (the fake server's, or a test client's):
// sends scripted messages, records what arrives. Internal to tests/support. Beast's WebSocket
// code is the heaviest part of the support to compile, so it lives in one source file per
// stream type (ws_peer_plain.cpp, ws_peer_tls.cpp) behind this interface.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "support/fake_server.hpp"

namespace zelto::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The lock and wake-up that recorded state and the waiting test share.
struct WaitState {
  mutable std::mutex mutex;
  std::condition_variable changed;

  void notify() { changed.notify_all(); }

  template <typename Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

std::vector<std::string> split_list(std::string_view value);

class WsPeer : public FakeWebSocket {
 public:
  // Server thread: closes the TCP connection at once.
  virtual void close_now() = 0;
  // Server side: accepts the upgrade, hands itself to `opened`, sends the opening script and
  // reads until the end.
  virtual awaitable<void> accept(const http::request<http::string_body>& request, WebSocketRoute& route,
                                 const std::function<void(std::shared_ptr<FakeWebSocket>)>& opened) = 0;
  // Client side: the opening handshake, with these extra request headers.
  virtual awaitable<beast::error_code> client_handshake(const std::string& host, const std::string& target,
                                                        const std::vector<HeaderField>& headers,
                                                        http::response<http::string_body>& response) = 0;
  // Client side, after the handshake: reads until the end.
  virtual awaitable<void> read_loop() = 0;
};

std::shared_ptr<WsPeer> make_ws_peer(beast::tcp_stream stream, RecordedRequest handshake,
                                     std::shared_ptr<WaitState> shared);
std::shared_ptr<WsPeer> make_ws_peer(asio::ssl::stream<beast::tcp_stream> stream, RecordedRequest handshake,
                                     std::shared_ptr<WaitState> shared);

}  // namespace zelto::testing::detail
