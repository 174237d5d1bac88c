/*
 * Text helpers for header values and query strings. query_param cuts the target at its first "?",
 * splits the rest at "&" and compares names after form_decode, so an escaped name still matches.
 * header_text, split and query_of return views into the caller's data, which must outlive them;
 * form_decode and query_param return strings of their own.
 */
#include "proxy/text.hpp"

#include "platform/ascii.hpp"
#include "platform/http_fields.hpp"

namespace zelto {

bool is_header_text(std::string_view value) { return http::is_ascii_field_value(value); }

std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals_ascii(header.name, name)) {
      // The first header of that name decides: a value that is not text ends the search, even if a
      // later one would pass.
      if (!is_header_text(header.value)) return std::nullopt;
      return std::string_view(header.value);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A"; a "%" with fewer than two hex digits after it stays as
      // it is.
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_lossy(out);
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  if (target.find('?') == std::string_view::npos) return std::nullopt;
  for (auto pair : split(query_of(target), '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    if (form_decode(key) != name) continue;
    // "?a" gives an empty string, "?b=1" gives none for "a".
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace zelto
