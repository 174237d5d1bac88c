#pragma once
// A small HTTP/1.1 client that plays the web view: it writes requests as raw bytes, so tests
// can send exactly what a page (or a broken client) would, and reads one answer at a time.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::testing {

struct RawResponse {
  unsigned status = 0;  // 0: no answer (connection closed or broken)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the body ended where its framing said
  bool reset = false;     // the connection was reset, not closed: the page sees a failed load
  bool keep_alive = false;

  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
  std::size_t count(std::string_view name) const;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  bool send(std::string_view bytes);

  RawResponse read(bool head = false);
  // Reads and drops an answer's body, returning its length; for large downloads. `look` sees
  // each piece of the body as it comes.
  std::pair<RawResponse, std::uint64_t> read_discarding(
      bool head = false, const std::function<void(std::string_view piece)>& look = {});
  // True when the gateway closed the connection (after any answer it sent).
  bool closed();
  // Every byte still to come until the gateway closes the connection (after an upgrade).
  std::string read_to_end();

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// "METHOD target HTTP/1.1\r\n" + headers + "\r\n" + body; adds Content-Length when there is a body.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body = {});

}  // namespace zelto::testing
