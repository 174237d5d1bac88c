#pragma once
// Case rules of protocol text (header and attribute names, schemes, hosts): ASCII letters
// only, whatever the locale the desktop set.

#include <string>
#include <string_view>

namespace zelto {

std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// Inline: most calls compare names of different lengths, and that ends at once.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
// The value of a hex digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace zelto
