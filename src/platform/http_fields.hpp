#pragma once
// What may stand in a method, in header names and values, and in a body's length.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelto::http {

// A character of a token (RFC 9110 tchar), as methods and header names are made of.
bool is_token_char(char c);
bool is_token(std::string_view text);
// The first byte from `p` on that may not stand in a field value (a control but TAB, or DEL),
// or `end`.
const char* field_value_end(const char* p, const char* end);
// A value that could end the header line early or smuggle another one is refused.
bool is_field_value(std::string_view value);
// The same without obs-text: HTAB, SP and VCHAR only.
bool is_ascii_field_value(std::string_view value);
// The line of field-value bytes at `p`, up to its CRLF, into `text`; past the CRLF, or null when
// another byte (CR alone, LF, any other control) comes first or the line is cut.
const char* past_value_line(const char* p, const char* end, std::string_view& text);
// A field line at `p` in its plain form: a token name, ":", a value line, and no folded line
// after it. The name, and the value without its surrounding blanks; past the line, or null
// when it is not plain or not all there.
const char* past_plain_field(const char* p, const char* end, std::string_view& name, std::string_view& value);

// The plain field lines from `p` to the empty line that ends a head, each given to
// `take(name, value)`, which may refuse it. Past the empty line, or null when a line is not
// plain or is refused, or the head is cut.
template <typename Take>
const char* past_plain_fields(const char* p, const char* end, Take&& take) {
  for (;;) {
    if (end - p < 2) return nullptr;
    if (*p == '\r') return p[1] == '\n' ? p + 2 : nullptr;
    std::string_view name, value;
    p = past_plain_field(p, end, name, value);
    if (!p || !take(name, value)) return nullptr;
  }
}

// Whether an answer carries no body whatever its fields say: one to a HEAD request, 1xx, 204
// and 304.
bool has_no_body(unsigned status, bool head_request);

// A Content-Length value: decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view value);

}  // namespace zelto::http
