#pragma once
// UTF-8 checks over bytes that came from outside (answers, program output, files).

#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// What a lead byte of a multi-byte sequence allows: the sequence's length and the range of the
// byte after it (no overlong forms, no surrogates, nothing past U+10FFFF). None for a byte that
// cannot lead one (ASCII included).
struct Utf8Lead {
  int length;
  unsigned char second_min, second_max;
};
constexpr std::optional<Utf8Lead> utf8_lead(unsigned char byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return Utf8Lead{2, 0x80, 0xbf};
  if (byte == 0xe0) return Utf8Lead{3, 0xa0, 0xbf};
  if (byte == 0xed) return Utf8Lead{3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return Utf8Lead{3, 0x80, 0xbf};
  if (byte == 0xf0) return Utf8Lead{4, 0x90, 0xbf};
  if (byte == 0xf4) return Utf8Lead{4, 0x80, 0x8f};
  if (byte >= 0xf1 && byte <= 0xf3) return Utf8Lead{4, 0x80, 0xbf};
  return std::nullopt;
}

bool is_utf8(std::string_view bytes);
// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zelto
