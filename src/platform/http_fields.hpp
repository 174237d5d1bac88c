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
// A Content-Length value: decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view value);

}  // namespace zelto::http
