#pragma once
// Byte-level text helpers of the gateway.

#include <string>
#include <string_view>

namespace zelto {

// Every byte a horizontal tab or in 0x20-0x7E.
bool is_header_text(std::string_view value);
// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zelto
