// Base64 as bundles and replies carry it: standard alphabet, canonical form only.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/crypto.hpp"

namespace zelto::crypto {
namespace {

TEST(Base64, decodes_canonical_standard_text) {
  // The inputs with + and / use the two characters in which the standard alphabet differs from the
  // URL one. AAAA gives three zero bytes, which must count as data and not end the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"aA==", "h"}, {"aGk=", "hi"}, {"aGk/", "hi?"}, {"+/+/", "\xfb\xff\xbf"}, {"AAAA", std::string(3, '\0')}};
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(Base64, refuses_every_other_form) {
  for (const char* text : {"aGk", "aA=", "aA", "a", "====", "aGk==", "a===", "aG=k", "=aGk", "aGk=aGk=", "aGk=\n",
                           " aGk=", "aG k", "-_8=", "aGl=", "aB==", "\xc3\xa9\xc3\xa9"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
  // The explicit length makes the zero byte part of the input.
  EXPECT_EQ(base64_decode(std::string("aGk\0", 4)), std::nullopt);
}

TEST(Base64, round_trips_every_byte_and_length) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 37 is one more than a multiple of 3, so the lengths 0, 37, 74 and so on up to 222 go through
  // no padding, two signs and one sign in turn.
  for (std::size_t n = 0; n <= bytes.size(); n += 37) {
    EXPECT_EQ(base64_decode(base64(bytes.substr(0, n))), bytes.substr(0, n)) << n;
  }
  EXPECT_EQ(base64("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace zelto::crypto
