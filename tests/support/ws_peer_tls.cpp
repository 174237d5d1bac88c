/*
 * Instantiates the WebSocket peer for TLS streams; the Beast header included first supplies the
 * teardown functions that closing a WebSocket over TLS needs.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "support/ws_connection.hpp"

namespace zelto::testing::detail {

std::shared_ptr<WsPeer> make_ws_peer(asio::ssl::stream<beast::tcp_stream> stream, RecordedRequest handshake,
                                     std::shared_ptr<WaitState> shared) {
  using Stream = asio::ssl::stream<beast::tcp_stream>;
  return std::make_shared<WsConnection<Stream>>(std::move(stream), std::move(handshake), std::move(shared));
}

}  // namespace zelto::testing::detail
