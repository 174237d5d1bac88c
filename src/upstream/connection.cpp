/*
 * Opens one connection, plain or TLS, and then moves bytes over it. connect() must succeed first:
 * it turns the origin into endpoints, tries them in turn until one accepts and, given a TLS
 * context, moves the socket into a TLS stream. Reads and writes then pick the stream by whether
 * tls_ is set. close() may come while connect() waits, so connect() looks at closed_ around its
 * attempts.
 */
#include "upstream/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "platform/write_at_once.hpp"

namespace zelto::upstream {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaits made with this return the error code as a value instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;

// "[::1]" becomes "::1", the form that make_address and the certificate check take; a host without
// brackets comes back unchanged.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// The socket object exists from the start, so socket() and close() have one to work on even before
// connect() runs.
Connection::Connection(asio::any_io_executor executor) : executor_(executor) { plain_.emplace(executor_); }

asio::awaitable<std::optional<http::Error>> Connection::connect(const Origin& origin, asio::ssl::context* tls) {
  const std::string host = bare_host(origin.host);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto address = asio::ip::make_address(host, ec);
  // Decides two things: whether a lookup is needed, and whether the certificate is checked against
  // an address or a name.
  const bool literal = !ec;
  if (literal) {
    endpoints.emplace_back(address, origin.port);
  } else {
    resolver_.emplace(executor_);
    auto [rec, results] = co_await resolver_->async_resolve(host, std::to_string(origin.port), use_tuple);
    resolver_.reset();
    if (rec) co_return http::Error{http::ErrorKind::connect, "cannot resolve " + host + ": " + rec.message()};
    for (const auto& result : results) endpoints.push_back(result.endpoint());
  }

  std::string failure = "no address";
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    if (closed_) break;
    // Not inherited by a child started meanwhile, which would keep the connection open.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) plain_->assign(endpoint.protocol(), fd, ec);
    if (fd < 0 || ec) {
      // A failed assign leaves the descriptor with us, so it is closed here; after a successful
      // one the socket owns it.
      if (fd >= 0 && !plain_->is_open()) ::close(fd);
      failure = "cannot open a socket";
      continue;
    }
    plain_->set_option(tcp::no_delay(true), ec);
    auto [cec] = co_await plain_->async_connect(endpoint, use_tuple);
    // close() may have run while this wait was ending, so success alone does not count.
    if (!cec && !closed_) {
      connected = true;
      break;
    }
    failure = cec.message();
    // The next round assigns a new descriptor, which an open socket would refuse.
    plain_->close(ec);
  }
  if (!connected) co_return http::Error{http::ErrorKind::connect, "cannot connect to " + origin.key + ": " + failure};
  if (!tls) {
    // Writes are tried at once (see write()); a full socket must say so, not block.
    plain_->non_blocking(true, ec);
    co_return std::nullopt;
  }

  // The TLS stream takes over the connected socket; from here socket() returns its lower layer,
  // and the emptied plain_ can go.
  tls_.emplace(std::move(*plain_), *tls);
  plain_.reset();
  SSL* ssl = tls_->native_handle();
  // Must be set before the handshake, which does the checking. Server name indication carries host
  // names only, so an address sets just the check.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return http::Error{http::ErrorKind::other, "TLS with " + origin.key + " failed: " + hec.message()};
  co_return std::nullopt;
}

asio::awaitable<boost::system::error_code> Connection::read_some() {
  auto space = buffer.prepare(kReadSize);
  auto [ec, n] = tls_ ? co_await tls_->async_read_some(space, use_tuple)
                      : co_await plain_->async_read_some(space, use_tuple);
  // Committed before the error is looked at, so bytes that arrive are kept in any case.
  buffer.commit(n);
  // Most servers end a TLS connection without close_notify: that is its end all the same,
  // and the parser tells a body cut short from one that ends with the connection.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return ec;
}

boost::system::error_code Connection::write_now(Rest& rest) {
  if (tls_) return {};  // TLS records are written by the stream
  return zelto::write_now(*plain_, rest);
}

asio::awaitable<boost::system::error_code> Connection::write_rest(const Rest& rest) {
  auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, rest, use_tuple)
                      : co_await asio::async_write(*plain_, rest, use_tuple);
  co_return ec;
}

// Only views are held: the caller's bytes must stay in place until this completes.
asio::awaitable<boost::system::error_code> Connection::write(Buffers buffers) {
  Rest rest(buffers);
  auto ec = write_now(rest);
  if (!ec && boost::beast::buffer_bytes(rest) > 0) ec = co_await write_rest(rest);
  co_return ec;
}

void Connection::close() {
  closed_ = true;
  if (resolver_) resolver_->cancel();
  boost::system::error_code ignored;
  socket().close(ignored);
}

}  // namespace zelto::upstream
