#pragma once
// Byte-level text helpers of the gateway.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/utf8.hpp"

namespace zelto {

// Every byte a horizontal tab or in 0x20-0x7E.
bool is_header_text(std::string_view value);

// A header's first value when it is text (TAB or 0x20-0x7E only); none otherwise.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name);

// The pieces between the separators: n separators give n + 1 pieces, empty ones too.
std::vector<std::string_view> split(std::string_view text, char separator);

// What follows the target's first "?"; empty without one.
std::string_view query_of(std::string_view target);

// application/x-www-form-urlencoded: "+" is a space, escapes decoded, bad escapes kept,
// invalid UTF-8 replaced.
std::string form_decode(std::string_view text);

// The first value named `name` in the target's query, form-decoded; none without one.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace zelto
