// The gateway's small byte-level rules, as tables.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/utf8.hpp"
#include "proxy/forward.hpp"
#include "proxy/request_handler.hpp"

namespace zelto {
namespace {

// Shared by the two suites below that ask a yes-or-no question about one string. The name becomes
// part of the test name, so it may hold only letters, digits and underscores, which is why
// "keep-alive" is listed as keep_alive.
struct NameCase {
  const char* name;
  std::string input;
  bool expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; }

class HopHeader : public ::testing::TestWithParam<NameCase> {};
TEST_P(HopHeader, is_exactly_the_ten_names) { EXPECT_EQ(is_hop_header(GetParam().input), GetParam().expected); }
// The comparison is by exact bytes and knows lower case only: "Cookie" does not match, so a caller
// has to pass names already in lower case. Near misses such as trailers and set-cookie must stay
// false, since they are different headers.
INSTANTIATE_TEST_SUITE_P(Names, HopHeader,
                         ::testing::Values(NameCase{"te", "te", true}, NameCase{"host", "host", true},
                                           NameCase{"cookie", "cookie", true}, NameCase{"trailer", "trailer", true},
                                           NameCase{"upgrade", "upgrade", true},
                                           NameCase{"connection", "connection", true},
                                           NameCase{"keep_alive", "keep-alive", true},
                                           NameCase{"content_length", "content-length", true},
                                           NameCase{"proxy_connection", "proxy-connection", true},
                                           NameCase{"transfer_encoding", "transfer-encoding", true},
                                           NameCase{"capitals_do_not_match", "Cookie", false},
                                           NameCase{"trailers_is_not_trailer", "trailers", false},
                                           NameCase{"set_cookie", "set-cookie", false},
                                           NameCase{"origin", "origin", false},
                                           NameCase{"accept_encoding", "accept-encoding", false},
                                           NameCase{"proxy_authorization", "proxy-authorization", false}),
                         case_name);

class CacheablePath : public ::testing::TestWithParam<NameCase> {};
TEST_P(CacheablePath, follows_the_prefix_rules) {
  EXPECT_EQ(is_cacheable_path(GetParam().input), GetParam().expected);
}
// Whatever no rule excludes is cacheable, even the empty path. The rules differ in where they end:
// "/__zelto/" includes its slash, so "/__zelto" alone passes, while "/collab" and
// "/api/auth/login" are bare prefixes that also catch "/collaborators" and "/api/auth/loginx".
// "/api/ws" does not catch "/api/wsx".
INSTANTIATE_TEST_SUITE_P(
    Paths, CacheablePath,
    ::testing::Values(NameCase{"root", "/", true}, NameCase{"board", "/api/boards/7", true},
                      NameCase{"auth_me", "/api/auth/me", true}, NameCase{"short_path", "/api", true},
                      NameCase{"empty", "", true}, NameCase{"local_route", "/__zelto/status", false},
                      NameCase{"local_prefix_without_slash", "/__zelto", true},
                      NameCase{"collab", "/collab/doc", false}, NameCase{"collaborators", "/collaborators", false},
                      NameCase{"websocket", "/api/ws", false}, NameCase{"websocket_lookalike", "/api/wsx", true},
                      NameCase{"login", "/api/auth/login/github", false},
                      NameCase{"login_prefix", "/api/auth/loginx", false},
                      NameCase{"desktop", "/api/auth/desktop/exchange", false},
                      NameCase{"logout", "/api/auth/logout", false},
                      NameCase{"callback", "/api/auth/callback/x", false},
                      NameCase{"dev_login", "/api/auth/dev-login", false},
                      NameCase{"upload", "/uploads/a.png", true}),
    case_name);

struct MetaCase {
  const char* name;
  std::string body;
  std::string expected;
};
void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

// The expected pages contain this text in full, version included, so it has to change together
// with the version that inject_desktop_meta writes.
const std::string kMeta = "<meta name=\"zelto-desktop\" content=\"0.7.1\">";

class DesktopMeta : public ::testing::TestWithParam<MetaCase> {};
TEST_P(DesktopMeta, goes_right_after_the_first_head) {
  EXPECT_EQ(inject_desktop_meta(GetParam().body), GetParam().expected);
}
// The tag is found by exact bytes, so capitals or attributes prevent a match and the body comes
// back unchanged, invalid bytes included. Only a body with a match is turned into valid UTF-8: the
// byte \xff then becomes the three bytes EF BF BD, the replacement character. A second head tag
// gets no meta.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DesktopMeta,
    ::testing::Values(
        MetaCase{"plain_page", "<html><head><title>x</title></head></html>",
                 "<html><head>" + kMeta + "<title>x</title></head></html>"},
        MetaCase{"only_the_first_head", "<head><head>", "<head>" + kMeta + "<head>"},
        MetaCase{"capital_head_is_not_a_head", "<HEAD></HEAD>", "<HEAD></HEAD>"},
        MetaCase{"head_with_attributes_is_not_a_head", "<head lang=\"en\">x", "<head lang=\"en\">x"},
        MetaCase{"without_head_invalid_bytes_stay", std::string("<p>\xff\xfe</p>"), std::string("<p>\xff\xfe</p>")},
        MetaCase{"with_head_invalid_bytes_are_replaced", std::string("<head>\xff"),
                 "<head>" + kMeta + "\xEF\xBF\xBD"},
        MetaCase{"valid_utf8_is_kept", "<head>caf\xC3\xA9", "<head>" + kMeta + "caf\xC3\xA9"},
        MetaCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One piece of a Cookie header, as it stands between two semicolons.
struct CookieCase {
  const char* name;
  std::string piece;
  bool expected;
};
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class LocalCookie : public ::testing::TestWithParam<CookieCase> {};
// The token is fixed to "t0k" for all cases, so the table can vary one character at a time.
TEST_P(LocalCookie, matches_the_trimmed_piece_exactly) {
  EXPECT_EQ(is_local_cookie(GetParam().piece, "t0k"), GetParam().expected);
}
// Spaces and tabs are removed at the ends only; a space beside the equals sign makes the piece
// different. The rest is compared whole and with case, so "t0K", "t0kk" and "t0" all fail, and
// quotes are not stripped.
INSTANTIATE_TEST_SUITE_P(Pieces, LocalCookie,
                         ::testing::Values(CookieCase{"exact", "zelto_local=t0k", true},
                                           CookieCase{"spaces_around", "  zelto_local=t0k ", true},
                                           CookieCase{"tab_around", "\tzelto_local=t0k", true},
                                           CookieCase{"space_inside", "zelto_local = t0k", false},
                                           CookieCase{"other_token", "zelto_local=t0K", false},
                                           CookieCase{"longer_token", "zelto_local=t0kk", false},
                                           CookieCase{"shorter_token", "zelto_local=t0", false},
                                           CookieCase{"other_name", "zelto_locals=t0k", false},
                                           CookieCase{"quoted", "zelto_local=\"t0k\"", false},
                                           CookieCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request target with the two values derived from it: the path, which leaves out the query, and
// the cache key, which keeps it.
struct TargetCase {
  const char* name;
  std::string target;
  std::string path;
  std::string key;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RequestTarget : public ::testing::TestWithParam<TargetCase> {};
TEST_P(RequestTarget, gives_path_and_cache_key) {
  EXPECT_EQ(request_path(GetParam().target), GetParam().path);
  EXPECT_EQ(request_key(GetParam().target), GetParam().key);
}
// The key is the path followed by the query, so two views of one board are cached apart. An empty
// path counts as "/", which turns "?a=1" into "/?a=1". For the absolute form scheme, host and port
// are dropped first, so it shares its key with the plain form of the same target. Escapes stay as
// sent, so "/a%20b" is not the same key as a path with a real space.
INSTANTIATE_TEST_SUITE_P(Targets, RequestTarget,
                         ::testing::Values(TargetCase{"with_query", "/api/boards/7?view=list", "/api/boards/7",
                                                      "/api/boards/7?view=list"},
                                           TargetCase{"without_query", "/api/boards/7", "/api/boards/7", "/api/boards/7"},
                                           TargetCase{"escapes_not_decoded", "/a%20b", "/a%20b", "/a%20b"},
                                           TargetCase{"empty_path_with_query", "?a=1", "/", "/?a=1"},
                                           TargetCase{"empty", "", "/", "/"},
                                           TargetCase{"absolute_form", "http://127.0.0.1:9/api/boards/7?view=list",
                                                      "/api/boards/7", "/api/boards/7?view=list"},
                                           TargetCase{"absolute_form_without_path", "http://127.0.0.1:9", "/", "/"},
                                           TargetCase{"absolute_form_with_query_only", "http://127.0.0.1:9?a=1", "/",
                                                      "/?a=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The number of replacement characters depends on how far a sequence was valid. F0 9F 98 is a
// correct beginning that lacks its last byte, so it counts as one part. C0 can never start a
// character, and A0 may not follow ED, so in those cases each byte is replaced by itself.
TEST(Utf8Lossy, replaces_each_maximal_ill_formed_part) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");          // a whole emoji
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");                  // truncated: one replacement
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");          // overlong: two
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate: three
  // E2 82 begins a three-byte character, but z cannot continue it. The two bytes become one
  // replacement, and z is read again as a character of its own and kept.
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace zelto
