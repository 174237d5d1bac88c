#include "platform/http_fields.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/ascii.hpp"

namespace zelto::http {

namespace {

enum : unsigned char { kToken = 1, kValue = 2, kAscii = 4 };

// tchar; what may stand in a value: HTAB, SP, VCHAR and obs-text; and the same without obs-text.
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      table[c] |= kToken;
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) table[c] |= kValue;
    if (c == '\t' || (c >= 0x20 && c < 0x7f)) table[c] |= kAscii;
  }
  return table;
}();

bool is(char c, unsigned char what) { return kClass[static_cast<unsigned char>(c)] & what; }

constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;

// The bytes of `w` that may end a value: controls (TAB among them) and DEL, and for `ascii`
// obs-text too. Only the lowest set bit is exact (a borrow can mark bytes above it): it marks
// the first such byte in memory order.
std::uint64_t stop_bits(std::uint64_t w, bool ascii) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t del = w ^ (kOnes * 0x7f);
  return below_space | ((del - kOnes) & ~del & kHighs) | (ascii ? w & kHighs : 0);
}

// The first byte from `p` on that is not of `what` (kValue or kAscii), or `end`. Eight bytes at
// a time: every header value of every request and answer passes here.
template <unsigned char what>
const char* value_end(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);  // first byte lowest
    const std::uint64_t stops = stop_bits(w, what == kAscii);
    if (stops == 0) {
      p += 8;
      continue;
    }
    p += std::countr_zero(stops) / 8;
    if (*p != '\t') return p;  // the one control a value may hold
    ++p;
  }
  while (p < end && is(*p, what)) ++p;
  return p;
}

}  // namespace

bool is_token_char(char c) { return is(c, kToken); }

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

const char* field_value_end(const char* p, const char* end) { return value_end<kValue>(p, end); }

bool is_field_value(std::string_view value) {
  const char* end = value.data() + value.size();
  return field_value_end(value.data(), end) == end;
}

const char* past_value_line(const char* p, const char* end, std::string_view& text) {
  const char* stop = field_value_end(p, end);
  if (end - stop < 2 || stop[0] != '\r' || stop[1] != '\n') return nullptr;
  text = std::string_view(p, static_cast<std::size_t>(stop - p));
  return stop + 2;
}

const char* past_plain_field(const char* p, const char* end, std::string_view& name, std::string_view& value) {
  const char* colon = p;
  while (colon < end && is_token_char(*colon)) ++colon;
  if (colon == p || colon == end || *colon != ':') return nullptr;
  name = std::string_view(p, static_cast<std::size_t>(colon - p));
  std::string_view text;
  p = past_value_line(colon + 1, end, text);
  // A line that goes on after its CRLF is folded.
  if (!p || p == end || *p == ' ' || *p == '\t') return nullptr;
  value = trim_blanks(text);
  return p;
}

bool is_ascii_field_value(std::string_view value) {
  const char* end = value.data() + value.size();
  return value_end<kAscii>(value.data(), end) == end;
}

bool has_no_body(unsigned status, bool head_request) {
  return head_request || status / 100 == 1 || status == 204 || status == 304;
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace zelto::http
