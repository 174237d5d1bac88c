/*
 * Opens a WebSocket to a server in two steps: target_on turns a server URL and a path into the
 * strings a connection needs, and connect uses them to resolve the name, connect over TCP, run TLS
 * when the target is secure, and upgrade. A failed step ends connect with an error text, so a
 * Socket comes back only after the opening handshake has succeeded. The secure connections share
 * one TLS context, while the name to verify is set on each connection's own handle.
 */
#include "platform/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/x509_vfy.h>

#include "platform/tls_roots.hpp"
#include "platform/tls_store.hpp"

namespace zelto::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Results come back as a tuple with the error code first, so a failed step is a value to test and
// not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Tab and 0x20 to 0x7e pass; CR and LF, which would end the header line, are refused, as are bytes
// from 0x80 up.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// One client context for every wss connection, trusting exactly the built-in roots that the HTTP
// client trusts (never the system's store).
asio::ssl::context& tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    // The set1 call takes its own reference, so the context's store outlives `store`.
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

template <typename Ws>
void decorate(Ws& ws, const HandshakeHeaders& headers) {
  // The lambda holds a copy of `headers` and runs when async_handshake builds the request, so it
  // must be set before that call.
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

}  // namespace

std::optional<Target> target_on(const Url& server, std::string_view resource) {
  // Built from the server's parts, so that nothing in `resource` can reach the authority.
  auto address = server.with_target(resource.empty() ? "/" : resource);
  if (!address) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*address);
  if (!parsed) return std::nullopt;
  Target t;
  t.secure = server.scheme() == "https";
  std::string host = server.host();
  if (host.empty()) return std::nullopt;
  // Url::port() is none for the scheme's default: https on 8443 gives "host:8443", on 443 just
  // "host".
  t.host_header = host + (server.port() ? ":" + std::to_string(*server.port()) : "");
  // "[::1]" becomes "::1" for the resolver and the certificate check; host_header above keeps the
  // brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = host;
  auto port = server.port_or_default();
  t.port = std::to_string(port ? port : (t.secure ? 443 : 80));
  t.resource = std::string(parsed->encoded_resource());
  return t;
}

// Both references are read again after suspension points, so the caller keeps `target` and
// `headers` alive until the awaitable has finished.
asio::awaitable<std::variant<Socket, std::string>> connect(const Target& target, const HandshakeHeaders& headers,
                                                           ConnectOptions options) {
  if (headers.cookie && !is_header_text(*headers.cookie)) co_return "cookie";
  if (!is_header_text(headers.origin)) co_return "origin";
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  if (rec) co_return rec.message();
  beast::tcp_stream tcp_stream(executor);
  // One deadline from here to the end of the opening handshake; the stream carries it through
  // TLS and the upgrade, and the open connection has none.
  if (options.limit) tcp_stream.expires_after(*options.limit);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
  if (cec) co_return cec.message();
  if (options.keepalive)
    if (auto error = set_keepalive(tcp_stream.socket().native_handle(), *options.keepalive)) co_return *error;
  websocket::response_type response;
  if (!target.secure) {
    auto ws = std::make_unique<PlainSocket>(std::move(tcp_stream));
    decorate(*ws, headers);
    auto [ec] = co_await ws->async_handshake(response, target.host_header, target.resource, use_tuple);
    if (ec) co_return describe(ec, response);
    // Otherwise the handshake's deadline would go on running and end the open connection.
    beast::get_lowest_layer(*ws).expires_never();
    co_return Socket(std::move(ws));
  }
  auto ws = std::make_unique<SecureSocket>(std::move(tcp_stream), tls_context());
  auto& ssl = ws->next_layer();
  SSL* handle = ssl.native_handle();
  const char* name = target.host.c_str();
  // Set before the TLS handshake, which verifies against it. An IP literal is matched with the
  // certificate's address entries and sends no SNI, which carries only DNS names.
  bool named = is_ip_literal(target.host)
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), name) == 1
                   : SSL_set_tlsext_host_name(handle, name) == 1 && SSL_set1_host(handle, name) == 1;
  if (!named) co_return "cannot verify the host name " + target.host;
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return hec.message();
  decorate(*ws, headers);
  auto [ec] = co_await ws->async_handshake(response, target.host_header, target.resource, use_tuple);
  if (ec) co_return describe(ec, response);
  beast::get_lowest_layer(*ws).expires_never();
  co_return Socket(std::move(ws));
}

}  // namespace zelto::ws
