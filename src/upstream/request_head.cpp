/*
 * Builds the bytes of an HTTP/1.1 request head, up to and including the empty line that ends it.
 * The method, the caller's headers and the cookie are checked before the first byte is written, so
 * a refusal returns no partial head. How the body is announced is decided by framing_of alone, and
 * a length or transfer coding among the caller's headers is dropped in its favour.
 */
#include "upstream/request_head.hpp"

#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"

namespace zelto::upstream {

Framing framing_of(const http::Request& request) {
  const std::string& method = request.method;
  // The order of the tests matters: HEAD announces no body even when one is set, and a stream wins
  // over a fixed body.
  if (method == "HEAD") return Framing::none;
  if (request.body_stream) return Framing::chunked;
  // A change without a body still says Content-Length: 0.
  if (request.body || method == "POST" || method == "PUT" || method == "PATCH") return Framing::length;
  // A GET or DELETE without a body gets no framing line.
  return Framing::none;
}

std::optional<std::string> request_head(const http::Request& request, const Target& target,
                                        std::string_view user_agent, std::string_view cookie,
                                        std::string& problem) {
  if (!http::is_token(request.method)) {
    problem = "invalid method";
    return std::nullopt;
  }
  // Gathered during the checking pass because our default lines go out ahead of the caller's
  // headers. Names match in any case, so a caller's "user-agent" suppresses ours.
  bool has_host = false, has_agent = false, has_accept = false;
  for (const auto& h : request.headers) {
    if (!http::is_token(h.name) || !http::is_field_value(h.value)) {
      problem = "invalid header value: " + h.name;
      return std::nullopt;
    }
    has_host |= iequals_ascii(h.name, "host");
    has_agent |= iequals_ascii(h.name, "user-agent");
    has_accept |= iequals_ascii(h.name, "accept");
  }
  if (!http::is_field_value(cookie)) {
    problem = "invalid header value: Cookie";
    return std::nullopt;
  }

  std::string head;
  head.reserve(256 + target.path_and_query.size() + cookie.size() + request.headers.size() * 48);
  auto line = [&head](std::string_view name, std::string_view value) {
    head += name;
    // An empty value gives "Name:" with no trailing space.
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  };
  head += request.method;
  head += ' ';
  head += target.path_and_query;
  head += " HTTP/1.1\r\n";
  if (!has_host) line("Host", target.host_header);
  if (!has_agent) line("User-Agent", user_agent);
  if (!has_accept) line("Accept", "*/*");
  for (const auto& h : request.headers) {
    // The framing is ours; so is the encoding asked for when the body comes back decoded.
    if (iequals_ascii(h.name, "content-length") || iequals_ascii(h.name, "transfer-encoding")) continue;
    if (request.decode_compression && iequals_ascii(h.name, "accept-encoding")) continue;
    line(h.name, h.value);
  }
  if (request.decode_compression) line("Accept-Encoding", "gzip, br, zstd");
  if (!cookie.empty()) line("Cookie", cookie);
  switch (framing_of(request)) {
    case Framing::none: break;
    case Framing::length: line("Content-Length", std::to_string(request.body ? request.body->size() : 0)); break;
    case Framing::chunked: line("Transfer-Encoding", "chunked"); break;
  }
  head += "\r\n";
  return head;
}

}  // namespace zelto::upstream
