#include "upstream/answer_head.hpp"

#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"

namespace zelto::upstream {

namespace {

// Takes a field that frames the body or the connection into `head`; false when it is not plain.
bool take_framing(std::string_view name, std::string_view value, AnswerHead& head) {
  switch (name.size()) {
    case 7:
      return !iequals_ascii(name, "upgrade");
    case 10:
      if (!iequals_ascii(name, "connection")) return true;
      if (head.keep_alive) return false;
      if (iequals_ascii(value, "close")) head.keep_alive = false;
      else if (iequals_ascii(value, "keep-alive")) head.keep_alive = true;
      else return false;
      return true;
    case 14:
      if (!iequals_ascii(name, "content-length")) return true;
      if (head.content_length || head.chunked) return false;
      // A length of more digits than any body has is left to the general parser.
      if (value.size() > 18) return false;
      head.content_length = http::parse_length(value);
      return head.content_length.has_value();
    case 16:
      return !iequals_ascii(name, "proxy-connection");
    case 17:
      if (!iequals_ascii(name, "transfer-encoding")) return true;
      if (head.content_length || head.chunked || !iequals_ascii(value, "chunked")) return false;
      head.chunked = true;
      return true;
    default:
      return true;
  }
}

std::optional<AnswerHead> read_head(std::string_view bytes, http::Headers& headers) {
  // "HTTP/1.x SSS reason\r\n"
  constexpr std::string_view kVersion = "HTTP/1.";
  if (bytes.size() < 13 || !bytes.starts_with(kVersion) || (bytes[7] != '0' && bytes[7] != '1') || bytes[8] != ' ')
    return std::nullopt;
  AnswerHead head;
  head.version = bytes[7] == '1' ? 11 : 10;
  for (std::size_t i = 9; i < 12; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
    head.status = head.status * 10 + static_cast<unsigned>(bytes[i] - '0');
  }
  if (bytes[12] != ' ') return std::nullopt;
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  std::string_view reason;
  const char* p = http::past_value_line(begin + 13, end, reason);
  if (!p) return std::nullopt;

  p = http::past_plain_fields(p, end, [&](std::string_view name, std::string_view value) {
    if (!take_framing(name, value, head)) return false;
    headers.push_back({std::string(name), std::string(value)});
    return true;
  });
  if (!p) return std::nullopt;
  head.size = static_cast<std::size_t>(p - begin);
  return head;
}

}  // namespace

std::optional<AnswerHead> plain_answer_head(std::string_view bytes, std::size_t limit, http::Headers& headers) {
  const std::size_t before = headers.size();
  // Room for an answer's usual fields at once, not four reallocations that move them all.
  headers.reserve(before + 16);
  auto head = read_head(bytes.substr(0, limit), headers);
  if (!head) headers.resize(before);
  return head;
}

std::string framing_head(const AnswerHead& head) {
  std::string text = head.version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += static_cast<char>('0' + head.status / 100);
  text += static_cast<char>('0' + head.status / 10 % 10);
  text += static_cast<char>('0' + head.status % 10);
  text += " \r\n";
  if (head.content_length) text.append("Content-Length: ").append(std::to_string(*head.content_length)).append("\r\n");
  if (head.chunked) text += "Transfer-Encoding: chunked\r\n";
  // A 1.1 connection is kept alive unless it is closed: saying so costs the parser a field.
  if (head.keep_alive == false) text += "Connection: close\r\n";
  if (head.keep_alive == true && head.version == 10) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  return text;
}

}  // namespace zelto::upstream
