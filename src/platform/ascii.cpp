#include "platform/ascii.hpp"

#include <algorithm>

namespace zelto {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  // Every field value of every message comes here, mostly with nothing to trim: find_first_not_of
  // searches its set once per character.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace zelto
