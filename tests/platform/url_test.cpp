/*
 * Checks how URL text is normalised, split into parts and joined with a request target. Tables of
 * cases hold `Url::parse` and `with_target` to exact strings, where a null expected string means
 * that the input must be refused. Random texts then compare `split_plain_url` with Boost's parser,
 * and the output of `with_target` with curl's reading of it. The random tests use fixed seeds, so
 * a failing text comes up again on the next run.
 */
#include "platform/url.hpp"

#include "platform/http_target.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <random>

namespace zelto {
namespace {

// One input and what `Url::parse` must make of it. For a refused input the test returns before it
// looks at `origin`, so those rows leave it empty.
struct UrlCase {
  const char* name;
  const char* input;
  const char* normalised;  // nullptr: refused
  const char* origin;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the case name instead of the raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, normalises_or_refuses) {
  auto& c = GetParam();
  auto url = Url::parse(c.input);
  if (!c.normalised) {
    // The message is evaluated only when the check fails, and then `url` holds a value, so the
    // dereference is valid.
    EXPECT_FALSE(url) << url->str();
    return;
  }
  // Has to be an ASSERT, because the next lines dereference `url`.
  ASSERT_TRUE(url);
  EXPECT_EQ(url->str(), c.normalised);
  EXPECT_EQ(url->origin(), c.origin);
}

// Scheme and host go to lower case while `/Path` keeps its capital; port 443 is dropped for https
// and wss, and 80 for http. In `/a/./b/../c` the `.` goes, then `b` together with its `..`, which
// leaves `/a/c`. 65536 is one above the largest port. The literal is split after `\xbc` because a
// hex escape would otherwise take the `c` of `cher` as a further digit.
INSTANTIATE_TEST_SUITE_P(Cases, UrlParse, ::testing::Values(
    UrlCase{"bare_origin_gets_a_slash", "https://tasks.example.org", "https://tasks.example.org/", "https://tasks.example.org"},
    UrlCase{"case_folded", "HTTPS://Tasks.Example.ORG/Path", "https://tasks.example.org/Path", "https://tasks.example.org"},
    UrlCase{"default_port_dropped", "https://z.example:443/a", "https://z.example/a", "https://z.example"},
    UrlCase{"http_default_port", "http://z.example:80", "http://z.example/", "http://z.example"},
    UrlCase{"other_port_kept", "http://127.0.0.1:8080/x?y=1#f", "http://127.0.0.1:8080/x?y=1#f", "http://127.0.0.1:8080"},
    UrlCase{"empty_port", "http://z.example:/", "http://z.example/", "http://z.example"},
    UrlCase{"dot_segments", "https://z.example/a/./b/../c", "https://z.example/a/c", "https://z.example"},
    UrlCase{"dot_segment_at_end", "https://z.example/a/b/..", "https://z.example/a/", "https://z.example"},
    UrlCase{"query_kept_as_given", "https://z.example/?a=%20b&c", "https://z.example/?a=%20b&c", "https://z.example"},
    UrlCase{"spaces_trimmed", "  https://z.example/a \n", "https://z.example/a", "https://z.example"},
    UrlCase{"space_inside_escaped", "https://z.example/a b", "https://z.example/a%20b", "https://z.example"},
    UrlCase{"international_host", "https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
    UrlCase{"ipv6", "http://[::1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
    UrlCase{"userinfo_not_in_origin", "https://u:p@z.example/", "https://u:p@z.example/", "https://z.example"},
    UrlCase{"wss", "wss://z.example:443/api/ws", "wss://z.example/api/ws", "wss://z.example"},
    UrlCase{"non_http_scheme", "web+zelto:token=abc", "web+zelto:token=abc", "web+zelto://"},
    UrlCase{"relative_refused", "/api/boards", nullptr, ""},
    UrlCase{"no_scheme_refused", "tasks.example.org", nullptr, ""},
    UrlCase{"empty_host_refused", "https:///path", nullptr, ""},
    UrlCase{"port_too_large", "https://z.example:65536/", nullptr, ""},
    UrlCase{"port_not_digits", "https://z.example:8a/", nullptr, ""},
    UrlCase{"empty", "", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `port()` gives only a port that the URL holds, while `port_or_default()` falls back to that of
// the scheme, 443 for https. `query()` comes without its `?`, and `path_and_query()` puts it back.
TEST(UrlParts, expose_what_the_gateway_needs) {
  auto url = Url::parse("https://z.example:8443/api/boards/7?view=list");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "z.example");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path(), "/api/boards/7");
  EXPECT_EQ(url->query(), "view=list");
  EXPECT_EQ(url->path_and_query(), "/api/boards/7?view=list");
  EXPECT_TRUE(url->is_http());
  EXPECT_EQ(Url::parse("https://z.example")->port_or_default(), 443);
  EXPECT_FALSE(Url::parse("https://z.example")->port());
}


struct TargetCase {
  const char* name;
  const char* target;
  const char* url;  // nullptr: refused
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class UrlWithTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(UrlWithTarget, keeps_the_authority_and_escapes_what_a_path_or_query_cannot_hold) {
  auto& c = GetParam();
  auto url = Url::parse("http://127.0.0.1:8080/")->with_target(c.target);
  if (!c.url) {
    EXPECT_FALSE(url) << *url;
    return;
  }
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, c.url);
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlWithTarget, ::testing::Values(
    TargetCase{"path_and_query", "/api/boards/7?view=list", "http://127.0.0.1:8080/api/boards/7?view=list"},
    TargetCase{"escapes_kept", "/a%2Fb?q=%20x", "http://127.0.0.1:8080/a%2Fb?q=%20x"},
    TargetCase{"stray_percent", "/100%?off=5%", "http://127.0.0.1:8080/100%25?off=5%25"},
    TargetCase{"fragment_sign_escaped", "/x#@evil.example:1/", "http://127.0.0.1:8080/x%23@evil.example:1/"},
    TargetCase{"double_slash_stays_a_path", "//evil.example:1/x", "http://127.0.0.1:8080//evil.example:1/x"},
    TargetCase{"backslash", "/\\evil.example/x", "http://127.0.0.1:8080/%5Cevil.example/x"},
    TargetCase{"brackets_in_query", "/api/tasks?filter[state]=open", "http://127.0.0.1:8080/api/tasks?filter%5Bstate%5D=open"},
    TargetCase{"not_a_path", "@evil.example:1/x", nullptr},
    TargetCase{"authority_form", "evil.example:1", nullptr},
    TargetCase{"asterisk", "*", nullptr},
    TargetCase{"query_alone", "?x=1", nullptr},
    TargetCase{"empty", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The shortcut for the client's own plain URLs agrees with the full parser wherever it takes a
// URL, and leaves it to the full parser wherever they could differ.
TEST(PlainUrl, agrees_with_the_full_parser) {
  const std::string heads[] = {"http://", "https://", "ws://", "wss://", "HTTP://", "ftp://", "http:/", "http:"};
  // Up to nine of these are joined after a head, which yields ports that are too large, user
  // names, broken escapes, raw spaces and bytes outside ASCII as well as ordinary URLs.
  const std::string pieces[] = {"a", "Z", "0", "9", ".", "-", "..", ":", "/", "//", "?", "#", "%", "%41", "@",
                                "[", "]", " ", "\t", "\xc3\xa9", "&", "=", ";", "~", "_", "+", "65536", "80", "443"};
  std::mt19937 random(23);
  int taken = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = heads[random() % std::size(heads)];
    const int length = static_cast<int>(random() % 10);
    for (int j = 0; j < length; ++j) text += pieces[random() % std::size(pieces)];
    auto plain = split_plain_url(text);
    // The shortcut may decline a text without being wrong, so only the texts it takes are
    // compared.
    if (!plain) continue;
    ++taken;
    auto full = boost::urls::parse_uri(text);
    // Whatever the shortcut takes must be a valid URI; the dereferences below depend on it too.
    ASSERT_TRUE(full) << text;
    EXPECT_EQ(plain->scheme, full->scheme()) << text;
    // A text with a user name, or with a fragment as checked further down, must have been left to
    // the full parser.
    EXPECT_FALSE(full->has_userinfo()) << text;
    EXPECT_EQ(plain->host, full->encoded_host()) << text;
    EXPECT_EQ(plain->port, full->port()) << text;
    EXPECT_EQ(plain->path, full->encoded_path()) << text;
    // Presence is compared apart from content, because a URL ending in `?` has an empty query,
    // which is not the same as none.
    EXPECT_EQ(plain->query.has_value(), full->has_query()) << text;
    if (plain->query) {
      EXPECT_EQ(*plain->query, full->encoded_query()) << text;
    }
    EXPECT_FALSE(full->has_fragment()) << text;
  }
  EXPECT_GT(taken, 1000);  // the cases reach the shortcut, not only the full parser
}

// Through the shortcut and through the full parser (an upper-case scheme takes that one), a
// request target comes out the same.
TEST(PlainUrl, targets_are_the_same_either_way) {
  // Among these are an empty query, a missing path, a port with leading zeros, and a `:` and `@`
  // inside a path, where they must not be read as a port or a user name.
  const std::string cases[] = {"http://127.0.0.1:8080/api/boards/7?view=list", "https://tasks.example.org/a?",
                               "http://z.example:80/x", "http://z.example", "http://z.example?q",
                               "http://z.example:0080/", "https://z.example:8443//x:y@z/?a?b"};
  for (const auto& text : cases) {
    // Makes sure that the text really suits the shortcut; otherwise both calls below would test
    // the full parser.
    ASSERT_TRUE(split_plain_url(text)) << text;
    auto plain = http::parse_target(text);
    auto full = http::parse_target("HTTP" + text.substr(4));
    ASSERT_TRUE(plain && full) << text;
    EXPECT_EQ(plain->origin.tls, full->origin.tls) << text;
    EXPECT_EQ(plain->origin.host, full->origin.host) << text;
    EXPECT_EQ(plain->origin.port, full->origin.port) << text;
    EXPECT_EQ(plain->origin.key, full->origin.key) << text;
    EXPECT_EQ(plain->host_header, full->host_header) << text;
    EXPECT_EQ(plain->path_and_query, full->path_and_query) << text;
  }
  // Port 0 is refused here as well as one above 65535.
  for (const char* refused : {"http://z.example:65536/", "http://z.example:0/", "ftp://z.example/"})
    EXPECT_FALSE(http::parse_target(refused)) << refused;
}

// Whatever the path and query hold, curl (which sends the request) finds the server's host and
// port in the URL, and no user name.
TEST(UrlWithTargetAuthority, no_target_reaches_the_authority_for_curl) {
  // The port is not the https default, so it stays in the URL; curl reports an error when asked
  // for a port that the URL does not hold.
  const auto server = Url::parse("https://tasks.example.org:8443");
  ASSERT_TRUE(server);
  const std::string pieces[] = {"@", ":", "/", "\\", "?", "#", "%", "%2", "%40", "[", "]", " ", "\t",
                                "..", ".", "evil.example", "1", "\xc3\xa9", "&", "=", ";", "\"", "|"};
  std::mt19937 random(19);
  CURLU* parsed = curl_url();
  for (int i = 0; i < 20000; ++i) {
    // The leading `/` makes each target one that `with_target` must take, whatever follows, so a
    // refusal is a failure here.
    std::string target = "/";
    const int length = 1 + static_cast<int>(random() % 8);
    for (int j = 0; j < length; ++j) target += pieces[random() % std::size(pieces)];
    auto url = server->with_target(target);
    ASSERT_TRUE(url) << target;
    ASSERT_EQ(curl_url_set(parsed, CURLUPART_URL, url->c_str(), 0), CURLUE_OK) << target << " -> " << *url;
    // curl allocates each string it hands out, and the caller frees it. The pointers start as null
    // so that freeing a part that was not found, as `user` should be, does nothing.
    char* host = nullptr;
    char* port = nullptr;
    char* user = nullptr;
    ASSERT_EQ(curl_url_get(parsed, CURLUPART_HOST, &host, 0), CURLUE_OK) << *url;
    ASSERT_EQ(curl_url_get(parsed, CURLUPART_PORT, &port, 0), CURLUE_OK) << *url;
    EXPECT_EQ(std::string(host), "tasks.example.org") << target << " -> " << *url;
    EXPECT_EQ(std::string(port), "8443") << target << " -> " << *url;
    // An `@` that reached the authority would show up here as a user name.
    EXPECT_EQ(curl_url_get(parsed, CURLUPART_USER, &user, 0), CURLUE_NO_USER) << target << " -> " << *url;
    curl_free(host);
    curl_free(port);
    curl_free(user);
  }
  curl_url_cleanup(parsed);
}

}  // namespace
}  // namespace zelto
