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

// What `socket` (the stream's own, when it is non-blocking) takes of `rest` at once, taken out
// of it; an error other than a full socket.
template <typename Buffers>
boost::system::error_code write_now(boost::asio::ip::tcp::socket& socket, boost::beast::buffers_suffix<Buffers>& rest) {
  namespace asio = boost::asio;
  if (!socket.non_blocking()) return {};
  boost::system::error_code ec;
  rest.consume(socket.write_some(rest, ec));
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
  return ec;
}

// What is left of `rest`, as room comes.
template <typename Stream, typename Buffers>
boost::asio::awaitable<boost::system::error_code> write_rest(Stream& stream,
                                                             const boost::beast::buffers_suffix<Buffers>& rest) {
  namespace asio = boost::asio;
  auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// All of `buffers`: at once as far as the socket takes them, the rest as room comes. A caller
// on the path of every request writes with the two above instead, so that an answer the socket
// takes whole needs no coroutine of its own.
template <typename Stream, typename Buffers>
boost::asio::awaitable<boost::system::error_code> write_at_once(Stream& stream, boost::asio::ip::tcp::socket& socket,
                                                                const Buffers& buffers) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  auto ec = write_now(socket, rest);
  if (!ec && boost::beast::buffer_bytes(rest) > 0) ec = co_await write_rest(stream, rest);
  co_return ec;
}

}  // namespace zelto
