#pragma once
// The client side of WebSockets to the server: a direct TCP connection (never through a proxy), TLS
// verified against the program's built-in roots with the host name checked, and the opening
// handshake with the headers the caller gives. Used by the gateway's bridge and by the service's
// realtime connections.
//
// Carries Beast types: include it only where the sockets are used.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/tcp_keepalive.hpp"
#include "platform/url.hpp"

namespace zelto::ws {

using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using SecureSocket = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;
using Socket = std::variant<std::unique_ptr<PlainSocket>, std::unique_ptr<SecureSocket>>;

struct Target {
  bool secure = false;
  std::string host;  // for the connection: brackets of an IPv6 literal removed
  std::string port;
  std::string host_header;  // as written in URLs, with an explicit port
  std::string resource;     // the request's path and query
};

// Where `resource` (a path with its query, "/" when empty) lives on `server`: wss for https, ws
// otherwise. None without a host or for a resource that is not a path.
std::optional<Target> target_on(const Url& server, std::string_view resource);

struct HandshakeHeaders {
  std::optional<std::string> cookie;
  std::string origin;
  std::optional<std::string> protocols;  // Sec-WebSocket-Protocol
};

struct ConnectOptions {
  // For connecting and the TLS and opening handshakes together (not the name's resolution).
  std::optional<std::chrono::milliseconds> limit;
  std::optional<KeepAlive> keepalive;
};

// Connects and performs the opening handshake; the error's text on failure ("cookie" or "origin"
// when that header is not a valid header value).
boost::asio::awaitable<std::variant<Socket, std::string>> connect(const Target& target,
                                                                  const HandshakeHeaders& headers,
                                                                  ConnectOptions options = {});

}  // namespace zelto::ws
