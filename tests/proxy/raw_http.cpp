/*
 * Gives tests a blocking HTTP client on top of Beast's asynchronous calls. Each reading method
 * sets a deadline, starts one operation and runs the connection's own io_context until that
 * operation has ended, so the methods must not overlap. Bytes that arrive beyond one answer stay
 * in buffer_, where the next read finds them and read_to_end collects them; closed looks at the
 * socket alone. Failures come back as values in the result, except that the constructor throws
 * when it cannot connect.
 */
#include "raw_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace zelto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {
// A loaded CI machine compresses slowly, and a sanitizer build takes minutes over the largest
// bodies: waits end a hang, not a slow answer.
constexpr auto kWait = std::chrono::seconds(600);

bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}
}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

// Adds one for each name that matches, so a test can tell a repeated field from a single one,
// which header cannot.
std::size_t RawResponse::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& header : headers) n += iequal(header.first, name);
  return n;
}

RawConnection::RawConnection(std::uint16_t port) : stream_(io_) {
  stream_.socket().connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

// Returns once the bytes are handed over or the write has failed. A false is no verdict on the
// answer, which may still be there to read.
bool RawConnection::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(stream_.socket(), asio::buffer(bytes), ec);
  return !ec;  // the gateway may answer and close before taking a whole body
}

namespace {

// Works for both body types, since it takes only the status and the fields. The strings are
// copied, so the response outlives the parser.
template <typename Parser>
RawResponse from_parser(const Parser& parser, bool complete, const boost::system::error_code& end) {
  RawResponse response;
  // An orderly close leaves this false, even when it cuts the body short; then only complete
  // tells.
  response.reset = end == asio::error::connection_reset;
  const auto& message = parser.get();
  response.status = message.result_int();
  for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
  response.complete = complete;
  response.keep_alive = message.keep_alive();
  return response;
}

}  // namespace

RawResponse RawConnection::read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits the size of a response body by default, and large answers would end in an error.
  parser.body_limit(boost::none);
  // The answer to a HEAD request may state a length and yet has no body. Without this the parser
  // would wait for bytes that do not come.
  parser.skip(head);
  // Stays an error until the handler has run, so the answer cannot pass for complete by default.
  boost::system::error_code result = asio::error::would_block;
  stream_.expires_after(kWait);
  bhttp::async_read(stream_, buffer_, parser, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  // A context that has run out of work counts as stopped, and run would return at once on the next
  // call without a restart.
  io_.restart();
  io_.run();
  // The connection ended before a whole head came: status 0. A failure after that still gives the
  // status, the fields and the part of the body that arrived.
  if (!parser.is_header_done()) return {};
  RawResponse response = from_parser(parser, !result, result);
  response.body = parser.get().body();
  return response;
}

// Takes the body through one buffer of 256 KiB that is used again for each piece, so memory does
// not grow with the download. The view given to look is valid only during that call.
std::pair<RawResponse, std::uint64_t> RawConnection::read_discarding(
    bool head, const std::function<void(std::string_view piece)>& look) {
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  std::uint64_t total = 0;
  std::vector<char> chunk(256 * 1024);
  boost::system::error_code result;
  io_.restart();
  stream_.expires_after(kWait);
  bhttp::async_read_header(stream_, buffer_, parser, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  io_.run();
  // The answer to a HEAD request is done after its header, so the loop does not run and the length
  // is 0.
  while (!result && !parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    io_.restart();
    stream_.expires_after(kWait);
    bhttp::async_read(stream_, buffer_, parser, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io_.run();
    // Means that the buffer is full and the body goes on, which is the normal end of a round here.
    if (result == bhttp::error::need_buffer) result = {};
    // The parser leaves the unused room in size: of 262144 bytes with 162144 left, 100000 were
    // filled. This also counts what came before a failure.
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (look && got > 0) look(std::string_view(chunk.data(), got));
    total += got;
  }
  if (!parser.is_header_done()) return {RawResponse{}, 0};
  return {from_parser(parser, !result && parser.is_done(), result), total};
}

// Read the answer first: a byte that arrives here is dropped and makes the result false.
bool RawConnection::closed() {
  char byte;
  boost::system::error_code result;
  std::size_t got = 0;
  io_.restart();
  stream_.expires_after(kWait);
  stream_.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t n) {
    result = ec;
    got = n;
  });
  io_.run();
  // A reset counts as closed as well. Running into the deadline does not, since the connection was
  // then still open.
  return got == 0 && result && result != beast::error::timeout;
}

std::string RawConnection::read_to_end() {
  // The parser may have read past the head of the last answer, so these bytes come before what the
  // socket still holds.
  std::string bytes = beast::buffers_to_string(buffer_.data());
  buffer_.clear();
  char chunk[4096];
  boost::system::error_code result;
  // An orderly close is reported as an error too, and that is what ends the loop.
  while (!result) {
    std::size_t got = 0;
    io_.restart();
    stream_.expires_after(kWait);
    stream_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
    });
    io_.run();
    bytes.append(chunk, got);
  }
  return bytes;
}

// The headers are written as given, with no Host added. A length or transfer coding from the
// caller is kept, even a false one; otherwise the body "abc" gets "Content-Length: 3".
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    text.append(name).append(": ").append(value).append("\r\n");
    has_length = has_length || iequal(name, "content-length") || iequal(name, "transfer-encoding");
  }
  if (!body.empty() && !has_length) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

}  // namespace zelto::testing
