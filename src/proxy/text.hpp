#pragma once
// Byte-level text helpers of the gateway.

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace zelto {

// Every byte a horizontal tab or in 0x20-0x7E.
bool is_header_text(std::string_view value);

}  // namespace zelto
