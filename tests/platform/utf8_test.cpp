// Telling well-formed UTF-8 from bytes that only look like text.

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"

namespace zelto {
namespace {

TEST(Utf8, well_formed_text_is_utf8) {
  for (const char* text : {"", "plain", "é€😀", "\x7f", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(is_utf8(text)) << text;
  EXPECT_TRUE(is_utf8(std::string("a\0b", 3)));
}

TEST(Utf8, ill_formed_sequences_are_not) {
  for (const char* text : {"\xff", "a\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                           "\xf0\x9f\x98", "ok\xe2\x82"}) {
    EXPECT_FALSE(is_utf8(text)) << text;
  }
}

}  // namespace
}  // namespace zelto
