#include "proxy/plain_request.hpp"

#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"

namespace zelto {

namespace {

bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

// Takes what a field says of the body and the connection; false when it is not plain.
bool take_field(std::string_view name, std::string_view value, PlainRequest& head, bool& said_connection) {
  switch (name.size()) {
    case 7:
      return !iequals_ascii(name, "upgrade");
    case 10:
      if (!iequals_ascii(name, "connection")) return true;
      if (said_connection) return false;
      said_connection = true;
      if (iequals_ascii(value, "close")) head.keep_alive = false;
      else if (iequals_ascii(value, "keep-alive")) head.keep_alive = true;
      else return false;
      return true;
    case 14:
      return !iequals_ascii(name, "content-length");
    case 16:
      return !iequals_ascii(name, "proxy-connection");
    case 17:
      return !iequals_ascii(name, "transfer-encoding");
    default:
      return true;
  }
}

}  // namespace

std::optional<PlainRequest> plain_request_head(std::string_view bytes, IncomingRequest& request) {
  // The field loop stops at the first empty line and refuses a cut head, so the bytes past
  // the head (a pipelined request) are never read as part of it.
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  // "METHOD target HTTP/1.x\r\n"
  const char* p = begin;
  while (p < end && http::is_token_char(*p)) ++p;
  if (p == begin || p == end || *p != ' ') return std::nullopt;
  const char* const target = ++p;
  while (p < end && is_target_char(*p)) ++p;
  if (p == target || p == end || *p != ' ') return std::nullopt;
  const char* const version = ++p;
  constexpr std::string_view kVersion = "HTTP/1.";
  if (end - version < 10 || std::string_view(version, kVersion.size()) != kVersion ||
      (version[7] != '0' && version[7] != '1') || version[8] != '\r' || version[9] != '\n')
    return std::nullopt;
  request.method.assign(begin, target - 1);
  request.target.assign(target, version - 1);
  request.version = version[7] == '1' ? 11 : 10;
  PlainRequest head;
  head.keep_alive = request.version == 11;
  p = version + 10;

  request.headers.clear();
  request.headers.reserve(16);  // a browser sends a dozen fields
  bool said_connection = false;
  p = http::past_plain_fields(p, end, [&](std::string_view name, std::string_view value) {
    if (!take_field(name, value, head, said_connection)) return false;
    request.headers.push_back({std::string(name), std::string(value)});
    return true;
  });
  if (!p) return std::nullopt;
  head.size = static_cast<std::size_t>(p - begin);
  return head;
}

}  // namespace zelto
