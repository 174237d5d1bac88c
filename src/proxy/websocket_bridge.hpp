#pragma once
// Bridges the page's WebSockets to the server: the gateway opens its own connection to the
// server with the jar's cookies (which the web view never sees), answers the page's upgrade,
// and relays messages both ways until either side ends.
//
// Included only by the gateway's server layer: it carries Beast types.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string_view>

#include "platform/url.hpp"

namespace zelto {

struct Proxy;

// The Upgrade header names exactly the WebSocket protocol (letters in any case); a list
// naming a second protocol does not count.
bool is_websocket_upgrade(std::optional<std::string_view> upgrade);

// Answers the page's upgrade `request` on `page` and, once both sides are connected, relays
// until either ends. Writes the error answer itself (the framework's rejection for an invalid
// upgrade, 502 with an empty body when the server cannot be reached or refuses); the page
// connection is finished afterwards either way.
boost::asio::awaitable<void> bridge_websocket(const Proxy& proxy, const Url& server,
                                              const boost::beast::http::request_header<>& request,
                                              boost::beast::tcp_stream& page);

}  // namespace zelto
