/*
 * Picks the language from the first usable locale variable, reading the environment anew at each
 * call; a value that is empty or not UTF-8 is passed over for the next.
 */
#include "platform/locale.hpp"

#include <cstdlib>
#include <string_view>

namespace zelto {
namespace {

// Well-formed UTF-8: no stray continuation bytes, no over-long forms, no surrogates.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    int more = c >= 0xf0 && c <= 0xf4 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : -1;
    if (more < 0 || c > 0xf4 || end - p < more) return false;
    const unsigned second = p[0];
    // The second byte's narrower ranges bar over-long forms (e0 80 80), surrogates (ed a0 80) and
    // code points past U+10FFFF (f4 90 80 80).
    if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) || (c == 0xf0 && second < 0x90) ||
        (c == 0xf4 && second > 0x8f))
      return false;
    for (int i = 0; i < more; ++i)
      if ((p[i] & 0xc0) != 0x80) return false;
    p += more;
  }
  return true;
}

}  // namespace

bool is_french() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value || !is_utf8(value)) continue;
    return std::string_view(value).starts_with("fr");
  }
  return false;
}

}  // namespace zelto
