#pragma once
// Case rules of protocol text (header and attribute names, schemes, hosts): ASCII letters
// only, whatever the locale the desktop set.

#include <string>
#include <string_view>

namespace zelto {

std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool iequals_ascii(std::string_view a, std::string_view b);
// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace zelto
