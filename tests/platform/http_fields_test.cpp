// Header names and values as the clients check them before they send a request.

#include "platform/http_fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelto::http {
namespace {

// Values are read eight bytes at a time: every byte, at every place around the word edges.
// A field value takes obs-text (0x80-0xFF); the ASCII form does not.
TEST(HttpFields, a_value_is_refused_for_any_control_but_tab_wherever_it_stands) {
  for (int c = 0; c < 256; ++c) {
    const bool allowed = c == '\t' || (c >= 0x20 && c != 0x7f);
    const bool ascii = allowed && c < 0x80;
    for (std::size_t length : {1u, 7u, 8u, 9u, 17u, 24u})
      for (std::size_t at = 0; at < length; ++at) {
        std::string value(length, 'a');
        value[at] = static_cast<char>(c);
        ASSERT_EQ(is_field_value(value), allowed) << "byte " << c << " at " << at << " of " << length;
        EXPECT_EQ(field_value_end(value.data(), value.data() + length) - value.data(),
                  static_cast<std::ptrdiff_t>(allowed ? length : at));
        ASSERT_EQ(is_ascii_field_value(value), ascii) << "byte " << c << " at " << at << " of " << length;
      }
  }
  EXPECT_TRUE(is_field_value(""));
  EXPECT_TRUE(is_ascii_field_value(""));
}

// A tab is a control a value may hold: what follows it in the same word is judged on its own.
TEST(HttpFields, a_value_goes_on_after_a_tab_to_the_first_byte_it_may_not_hold) {
  for (int c : {0x00, 0x0d, 0x09, 0x1f, 0x20, 0x21, 0x7f, 0x80, 0xff})
    for (std::size_t length : {8u, 9u, 17u})
      for (std::size_t tab = 0; tab + 1 < length; ++tab)
        for (std::size_t at = tab + 1; at < length; ++at) {
          std::string value(length, 'a');
          value[tab] = '\t';
          value[at] = static_cast<char>(c);
          const bool allowed = c == '\t' || (c >= 0x20 && c != 0x7f);
          const bool ascii = allowed && c < 0x80;
          ASSERT_EQ(field_value_end(value.data(), value.data() + length) - value.data(),
                    static_cast<std::ptrdiff_t>(allowed ? length : at))
              << "byte " << c << " at " << at << " after a tab at " << tab << " of " << length;
          ASSERT_EQ(is_ascii_field_value(value), ascii) << "byte " << c << " at " << at << " of " << length;
        }
}

TEST(HttpFields, a_token_is_made_of_tchars_only) {
  const std::string tchars = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int c = 0; c < 256; ++c) {
    const bool allowed = tchars.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(is_token_char(static_cast<char>(c)), allowed) << "byte " << c;
    EXPECT_EQ(is_token(std::string("X-") + static_cast<char>(c)), allowed) << "byte " << c;
  }
  EXPECT_FALSE(is_token(""));
}

}  // namespace
}  // namespace zelto::http
