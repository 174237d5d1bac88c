#pragma once
// Writes tried at once on a non-blocking socket. Asio posts the completion of a write that
// finishes at once, and on a busy worker each post costs one more round of the event loop:
// a small answer or request mostly fits the socket, and then needs no completion of its own.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace zelto {

// Writes all of `buffers` to `stream`: first at once, as far as `socket` (the stream's own, when
// it is non-blocking) takes them; only the rest waits for room.
template <typename Stream, typename Buffers>
boost::asio::awaitable<boost::system::error_code> write_at_once(Stream& stream, boost::asio::ip::tcp::socket& socket,
                                                                const Buffers& buffers) {
  namespace asio = boost::asio;
  std::size_t written = 0;
  if (socket.non_blocking()) {
    boost::system::error_code ec;
    written = socket.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  if (boost::beast::buffer_bytes(rest) == 0) co_return boost::system::error_code();
  auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace zelto
