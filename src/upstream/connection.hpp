#pragma once
// One HTTP/1.1 connection to a server: the TCP socket, TLS over it for https, and the bytes
// read from it that the answer's parser has not taken yet.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/http_client.hpp"
#include "platform/http_target.hpp"

namespace zelto::upstream {

using http::Origin;

class Connection {
 public:
  explicit Connection(boost::asio::any_io_executor executor);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves, connects and, for https, makes the TLS handshake with the server's name (or
  // address) checked against its certificate. Errors of kind connect when no connection
  // stood, other when TLS failed.
  boost::asio::awaitable<std::optional<http::Error>> connect(const Origin& origin,
                                                             boost::asio::ssl::context* tls);
  // Appends what the server sent next to `buffer`; eof at its end.
  boost::asio::awaitable<boost::system::error_code> read_some();
  using Buffers = std::span<const boost::asio::const_buffer>;
  using Rest = boost::beast::buffers_suffix<Buffers>;
  // What the socket takes of `rest` at once (nothing over TLS), taken out of it; an error
  // other than a full socket.
  boost::system::error_code write_now(Rest& rest);
  // What is left of `rest`, as room comes.
  boost::asio::awaitable<boost::system::error_code> write_rest(const Rest& rest);
  // All of `buffers`.
  boost::asio::awaitable<boost::system::error_code> write(Buffers buffers);
  // Ends the connection and every operation pending on it (a time-out, a dead connection).
  void close();
  bool is_open() const { return !closed_; }
  bool encrypted() const { return tls_.has_value(); }

  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  boost::beast::flat_buffer buffer;

 private:
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  bool closed_ = false;
};

}  // namespace zelto::upstream
