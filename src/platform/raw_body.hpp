#pragma once
// The rest of an answer's body still unread on the server's plain TCP connection, handed to a
// reader that moves it to a socket of its own (splice_between) instead of reading the pipe.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace zelto::http {

class RawBody {
 public:
  // Without done(), the server's connection closes: part of the answer may still be on it.
  virtual ~RawBody() = default;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual std::uint64_t length() const = 0;  // body bytes still on the connection
  virtual void done() = 0;                   // all of them were taken
};

}  // namespace zelto::http
