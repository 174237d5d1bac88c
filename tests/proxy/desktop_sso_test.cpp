/*
 * Table-driven checks of the helpers behind a browser sign-in: a random token, the challenge
 * derived from it, percent-encoding and the test for paths a redirect may lead to. A token goes
 * straight into the challenge function, as a verifier would in PKCE. The other two helpers are
 * pure text functions, so each has a parameterized suite whose rows name the rule they cover and
 * hold input and expected result.
 */
#include "proxy/desktop_sso.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace zelto {
namespace {

TEST(RandomUrlsafeToken, is_43_url_safe_characters_and_new_each_time) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = random_urlsafe_token();
    // 43 characters of 6 bits hold 258 bits, the unpadded base64url length of 32 bytes. A fatal
    // check, as the later ones assume a token of full size.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(S256Challenge, matches_the_published_example) {
  // The verifier and challenge of the PKCE example (RFC 7636, appendix B).
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest is 32 bytes, so its unpadded base64url text has 43 characters whatever the
  // verifier.
  EXPECT_EQ(s256_challenge(random_urlsafe_token()).size(), 43u);
}

struct EncodeCase {
  const char* name;
  std::string text;
  const char* encoded;
};
// GoogleTest finds this by argument lookup and prints the row's name in failures instead of its
// raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class PercentEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncode, keeps_unreserved_bytes_and_escapes_the_rest) {
  EXPECT_EQ(percent_encode(GetParam().text), GetParam().encoded);
}

// Escaping works on bytes, not characters: the two UTF-8 bytes of an accented letter give two
// escapes. The NUL row passes an explicit length of 2, since a plain literal would end at the NUL
// and test an empty text.
INSTANTIATE_TEST_SUITE_P(
    Texts, PercentEncode,
    ::testing::Values(EncodeCase{"empty", "", ""},
                      EncodeCase{"unreserved", "Azure-AD_2.x~", "Azure-AD_2.x~"},
                      EncodeCase{"space_and_plus", "a b+c", "a%20b%2Bc"},
                      EncodeCase{"escape_is_escaped_again", "my%20idp", "my%2520idp"},
                      EncodeCase{"path_and_query", "/w/1?x=2&y", "%2Fw%2F1%3Fx%3D2%26y"},
                      EncodeCase{"accented_letter_as_utf8", "é", "%C3%A9"},
                      EncodeCase{"four_byte_character", "\xF0\x9F\x94\x91", "%F0%9F%94%91"},
                      EncodeCase{"nul_and_high_bytes", std::string("\0\xff", 2), "%00%FF"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  const char* path;
  bool in_app;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class InAppPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(InAppPath, keeps_redirects_inside_the_app) { EXPECT_EQ(is_in_app_path(GetParam().path), GetParam().in_app); }

// Browsers read a backslash as a slash and drop tabs and line breaks from URLs, so "/\t/host"
// becomes "//host", which names another site. A double slash further along, as in "/w//1", is
// still a path.
INSTANTIATE_TEST_SUITE_P(
    Paths, InAppPath,
    ::testing::Values(PathCase{"root", "/", true}, PathCase{"board", "/w/1/board/2?view=list#top", true},
                      PathCase{"empty", "", false}, PathCase{"relative", "w/1", false},
                      PathCase{"absolute_url", "https://evil.example/", false},
                      PathCase{"scheme_relative", "//evil.example/", false},
                      PathCase{"backslash_scheme_relative", "/\\evil.example/", false},
                      PathCase{"tab_hidden_scheme_relative", "/\t/evil.example/", false},
                      PathCase{"line_break_hidden_scheme_relative", "/\n/evil.example/", false},
                      PathCase{"later_double_slash", "/w//1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
