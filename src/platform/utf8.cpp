#include "platform/utf8.hpp"

namespace zelto {
namespace {

// Length of the well-formed sequence starting at `s[0]`, or of its maximal ill-formed
// prefix as a negative number (at least -1).
int sequence_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  const auto rule = utf8_lead(lead);
  if (!rule) return -1;
  for (int i = 1; i < rule->length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char c = b(i);
    bool ok = i == 1 ? (c >= rule->second_min && c <= rule->second_max) : (c >= 0x80 && c <= 0xbf);
    if (!ok) return -i;
  }
  return rule->length;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    int n = sequence_length(bytes.substr(i));
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case.
    std::size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i >= bytes.size()) break;
    int n = sequence_length(bytes.substr(i));
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += -n;
    }
  }
  return out;
}

}  // namespace zelto
