// Protocol text rules that every header of every message passes through.

#include "platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zelto {
namespace {

TEST(Ascii, trim_blanks_takes_spaces_and_tabs_off_both_ends_only) {
  struct Case {
    std::string_view input, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" ", ""},
      {" \t \t", ""},
      {"a", "a"},
      {"application/json", "application/json"},
      {"  gzip", "gzip"},
      {"gzip\t", "gzip"},
      {"\t a, b \t", "a, b"},
      {"a \t b", "a \t b"},
      // Other white space is not a blank of a field value: it stays for the checks after.
      {"\r\na\n", "\r\na\n"},
      {"\va\f", "\va\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_blanks(c.input), c.trimmed) << '"' << c.input << '"';
}

}  // namespace
}  // namespace zelto
