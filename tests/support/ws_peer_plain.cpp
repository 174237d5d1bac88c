/*
 * Instantiates the WebSocket peer for unencrypted TCP, moving the stream into a shared object as
 * the peer's use of shared_from_this() requires.
 */
#include "support/ws_connection.hpp"

namespace zelto::testing::detail {

std::shared_ptr<WsPeer> make_ws_peer(beast::tcp_stream stream, RecordedRequest handshake,
                                     std::shared_ptr<WaitState> shared) {
  return std::make_shared<WsConnection<beast::tcp_stream>>(std::move(stream), std::move(handshake),
                                                           std::move(shared));
}

}  // namespace zelto::testing::detail
