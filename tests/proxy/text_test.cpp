// The gateway's text helpers: header values, queries and their form encoding.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "proxy/text.hpp"

namespace zelto {
namespace {

// Checks how single values are read out of request text. Each row of the query table pairs a
// request target and a key with the decoded value query_param must return, so a new rule needs
// just a new row. The rows keep apart a key that is present but empty, which gives "", and a key
// that is absent, which gives nullopt. The header checks that follow call header_text and
// is_header_text directly and share no state with the table.
struct QueryCase {
  const char* name;
  std::string target;
  std::string key;
  std::optional<std::string> expected;
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class QueryParam : public ::testing::TestWithParam<QueryCase> {};
TEST_P(QueryParam, reads_form_encoded_pairs) {
  EXPECT_EQ(query_param(GetParam().target, GetParam().key), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Queries, QueryParam,
    ::testing::Values(QueryCase{"plain", "/x?code=abc&state=s1", "state", "s1"},
                      QueryCase{"first_of_two", "/x?a=1&a=2", "a", "1"},
                      QueryCase{"plus_is_space", "/x?t=a+b", "t", "a b"},
                      QueryCase{"escapes_decoded", "/x?redirect=%2Fw%2F1%3Fv%3D2", "redirect", "/w/1?v=2"},
                      QueryCase{"escaped_name", "/x?st%61te=1", "state", "1"},
                      QueryCase{"bad_escape_kept", "/x?t=%zz%4", "t", "%zz%4"},
                      QueryCase{"invalid_utf8_replaced", "/x?t=%FF", "t", "\xEF\xBF\xBD"},
                      QueryCase{"name_without_value", "/x?flag&b=1", "flag", ""},
                      QueryCase{"empty_value", "/x?a=", "a", ""},
                      QueryCase{"missing", "/x?a=1", "b", std::nullopt},
                      QueryCase{"no_query", "/x", "a", std::nullopt},
                      QueryCase{"empty_query", "/x?", "a", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderText, counts_a_value_with_other_bytes_as_absent) {
  http::Headers headers = {{"Accept", "text/html\x80"}, {"accept", "text/html"}, {"X-Tab", "a\tb"}};
  EXPECT_EQ(header_text(headers, "accept"), std::nullopt);  // the first one counts, and it is not text
  // The lookup ignores the case of the name, and a tab inside a value still counts as text.
  EXPECT_EQ(header_text(headers, "x-tab"), "a\tb");
  EXPECT_EQ(header_text(headers, "missing"), std::nullopt);
  EXPECT_FALSE(is_header_text("a\x7f"));
  EXPECT_FALSE(is_header_text("a\nb"));
  // Space and tilde are the two ends of printable ASCII, so this pins both edges of the accepted
  // range; DEL, one past the tilde, is refused above.
  EXPECT_TRUE(is_header_text(" ~"));
}

}  // namespace
}  // namespace zelto
