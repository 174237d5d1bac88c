/*
 * Checks which stored cookies a jar hands back for a URL, how many it keeps, and how cookie dates
 * and RFC 3339 times are read. The jar tests share one path: store() takes a request URL with raw
 * Set-Cookie values, the test may move a fake clock, then cookie_header_for() gives the header
 * text for a URL and cookies() gives what is held, expired cookies included. Matching rules and
 * date forms sit as rows in parameter tables, so a new rule usually needs a row and no new test
 * body. The date tests use no jar and compare a parsed time through its RFC 3339 text.
 */
#include "config/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelto {
namespace {

using namespace std::chrono;

// 2026-03-01T12:00:00Z
const Seconds kNow = Seconds(sys_days(year_month_day{year(2026), March, 1d})) + hours(12);

// Supplies a jar whose time the test sets by hand. The lambda holds this and reads now at each
// call, so assigning to now moves the jar's time without sleeping. now is declared before jar
// because members are initialized in that order, and the clock needs a value by the time the jar
// can ask for it.
class Clocked {
 protected:
  Seconds now = kNow;
  CookieJar jar{[this] { return now; }};
};

struct MatchCase {
  const char* name;
  // Each pair becomes one store() call, made in this order. The order matters because it decides
  // which cookie counts as the oldest.
  std::vector<std::pair<std::string, std::string>> stores;  // request URL, one Set-Cookie value
  std::string query;
  std::string expected;
  // Last member with a default, so rows that do not depend on time can leave it out.
  std::int64_t later = 0;  // seconds between storing and asking
};
// GoogleTest finds this function by argument-dependent lookup and prints the row's name in failure
// output, where it would otherwise dump the bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class CookieMatching : public Clocked, public ::testing::TestWithParam<MatchCase> {};

TEST_P(CookieMatching, sends_exactly_the_matching_cookies) {
  const auto& c = GetParam();
  for (const auto& [url, value] : c.stores) jar.store(url, {value});
  // The clock moves after the last store, so in every row the ages count from kNow. With
  // Max-Age=60 a value of 59 still sends the cookie and 60 does not: the moment of expiry already
  // counts as expired.
  now += seconds(c.later);
  // The whole header text is compared, so the order counts too. For /a/b/c the cookies with the
  // paths /a/b, /a and / come longest path first, and root precedes root2 because it was stored
  // earlier.
  EXPECT_EQ(jar.cookie_header_for(c.query), c.expected);
}

// Ends in a slash, so a test can append a path to it, as in kA + "p0".
const std::string kA = "https://a.example.org/";

// Many rows sit on either side of a boundary. A one-byte name with 4095 value bytes makes 4096 and
// is kept; with 4096 value bytes it is refused and the earlier a=1 stays. An Expires of 13:00 is
// over after 3600 seconds because kNow is 12:00. The NUL row passes its length of 5, since a plain
// literal would end at the NUL and store a valid a=2. Several refusal rows store a good cookie
// first, so a jar that dropped everything would fail them.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieMatching,
    ::testing::Values(
        // host and domain
        MatchCase{"host_only_cookie_returns_to_its_host", {{kA, "s=1"}}, "https://a.example.org/x", "s=1"},
        MatchCase{"host_only_cookie_skips_subdomains", {{kA, "s=1"}}, "https://b.a.example.org/", ""},
        MatchCase{"host_only_cookie_skips_the_parent", {{kA, "s=1"}}, "https://example.org/", ""},
        MatchCase{"host_is_compared_case_insensitively", {{"https://A.Example.ORG/", "s=1"}}, kA, "s=1"},
        MatchCase{"domain_cookie_reaches_a_sibling", {{kA, "s=1; Domain=example.org"}}, "https://b.example.org/",
                  "s=1"},
        MatchCase{"domain_cookie_reaches_the_domain", {{kA, "s=1; Domain=example.org"}}, "https://example.org/", "s=1"},
        MatchCase{"domain_leading_dot_and_case_are_ignored", {{kA, "s=1; Domain=.EXAMPLE.org"}},
                  "https://deep.b.example.org/", "s=1"},
        MatchCase{"domain_is_a_label_suffix_not_a_text_suffix", {{kA, "s=1; Domain=example.org"}},
                  "https://badexample.org/", ""},
        MatchCase{"foreign_domain_is_refused", {{kA, "s=1; Domain=other.org"}}, "https://other.org/", ""},
        MatchCase{"foreign_domain_is_not_kept_for_the_host_either", {{kA, "s=1; Domain=other.org"}}, kA, ""},
        MatchCase{"subdomain_of_the_host_is_refused", {{kA, "s=1; Domain=x.a.example.org"}},
                  "https://x.a.example.org/", ""},
        MatchCase{"public_suffix_domain_is_refused", {{kA, "s=1; Domain=org"}}, "https://elsewhere.org/", ""},
        MatchCase{"public_suffix_domain_is_refused_for_the_host_too", {{kA, "s=1; Domain=org"}}, kA, ""},
        MatchCase{"multi_label_public_suffix_is_refused", {{"https://shop.co.uk/", "s=1; Domain=co.uk"}},
                  "https://other.co.uk/", ""},
        MatchCase{"host_that_is_a_public_suffix_keeps_a_host_only_cookie", {{"https://co.uk/", "s=1; Domain=co.uk"}},
                  "https://co.uk/", "s=1"},
        MatchCase{"ip_host_matches_its_own_domain", {{"http://127.0.0.1:8080/", "s=1; Domain=127.0.0.1"}},
                  "http://127.0.0.1:8080/api", "s=1"},
        MatchCase{"ip_host_refuses_a_partial_domain", {{"http://10.0.0.1/", "s=1; Domain=0.0.1"}}, "http://10.0.0.1/",
                  ""},
        MatchCase{"ports_do_not_separate_cookies", {{"http://127.0.0.1:8080/", "s=1"}}, "http://127.0.0.1:9090/",
                  "s=1"},
        MatchCase{"empty_domain_attribute_gives_a_host_only_cookie", {{kA, "s=1; Domain="}}, "https://b.example.org/",
                  ""},
        // paths
        MatchCase{"default_path_is_the_directory_of_the_request", {{"https://h.org/a/b/c", "s=1"}},
                  "https://h.org/a/b/x", "s=1"},
        MatchCase{"default_path_matches_itself", {{"https://h.org/a/b/c", "s=1"}}, "https://h.org/a/b", "s=1"},
        MatchCase{"default_path_does_not_reach_the_parent", {{"https://h.org/a/b/c", "s=1"}}, "https://h.org/a", ""},
        MatchCase{"default_path_of_a_top_level_page_is_root", {{"https://h.org/page", "s=1"}}, "https://h.org/other",
                  "s=1"},
        MatchCase{"path_prefix_needs_a_slash_boundary", {{"https://h.org/", "s=1; Path=/api"}}, "https://h.org/apix",
                  ""},
        MatchCase{"path_prefix_matches_below_it", {{"https://h.org/", "s=1; Path=/api"}}, "https://h.org/api/x?y=1",
                  "s=1"},
        MatchCase{"path_with_trailing_slash_skips_the_bare_path", {{"https://h.org/", "s=1; Path=/api/"}},
                  "https://h.org/api", ""},
        MatchCase{"path_without_leading_slash_falls_back_to_the_default", {{"https://h.org/a/b", "s=1; Path=x"}},
                  "https://h.org/a/z", "s=1"},
        MatchCase{"path_order_is_longest_first_then_oldest",
                  {{"https://h.org/", "root=1; Path=/"},
                   {"https://h.org/", "deep=1; Path=/a/b"},
                   {"https://h.org/", "mid=1; Path=/a"},
                   {"https://h.org/", "root2=1; Path=/"}},
                  "https://h.org/a/b/c", "deep=1; mid=1; root=1; root2=1"},
        // secure
        MatchCase{"secure_cookie_is_not_sent_over_http", {{kA, "s=1; Secure"}}, "http://a.example.org/", ""},
        MatchCase{"secure_cookie_is_sent_over_https", {{kA, "s=1; Secure"}}, kA, "s=1"},
        MatchCase{"secure_cookie_is_sent_over_wss", {{kA, "s=1; Secure"}}, "wss://a.example.org/api/ws", "s=1"},
        MatchCase{"plain_cookie_is_sent_over_http", {{kA, "s=1"}}, "http://a.example.org/", "s=1"},
        // expiry
        MatchCase{"max_age_keeps_the_cookie_until_it_runs_out", {{kA, "s=1; Max-Age=60"}}, kA, "s=1", 59},
        MatchCase{"max_age_runs_out", {{kA, "s=1; Max-Age=60"}}, kA, "", 60},
        MatchCase{"max_age_wins_over_a_past_expires", {{kA, "s=1; Expires=Thu, 01 Jan 2015 00:00:00 GMT; Max-Age=60"}},
                  kA, "s=1"},
        MatchCase{"max_age_zero_wins_over_a_future_expires",
                  {{kA, "s=1; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}}, kA, ""},
        MatchCase{"future_expires_keeps_the_cookie", {{kA, "s=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}}, kA, "s=1",
                  86400 * 365},
        MatchCase{"expires_runs_out", {{kA, "s=1; Expires=Sun, 01 Mar 2026 13:00:00 GMT"}}, kA, "", 3600},
        MatchCase{"malformed_expires_gives_a_session_cookie", {{kA, "s=1; Expires=soon"}}, kA, "s=1", 86400 * 10000},
        MatchCase{"malformed_max_age_is_ignored", {{kA, "s=1; Max-Age=12abc"}}, kA, "s=1", 3600},
        MatchCase{"huge_max_age_saturates", {{kA, "s=1; Max-Age=999999999999999999999999999"}}, kA, "s=1",
                  86400 * 10000},
        // replacement and deletion
        MatchCase{"same_name_domain_and_path_replaces", {{kA, "s=1"}, {kA, "s=2"}}, kA, "s=2"},
        MatchCase{"replacement_keeps_the_first_place", {{kA, "a=1"}, {kA, "b=1"}, {kA, "a=2"}}, kA, "a=2; b=1"},
        MatchCase{"other_path_is_another_cookie", {{kA, "s=1; Path=/"}, {kA, "s=2; Path=/x"}},
                  "https://a.example.org/x", "s=2; s=1"},
        MatchCase{"other_domain_is_another_cookie", {{kA, "s=1"}, {kA, "s=2; Domain=example.org"}}, kA, "s=1; s=2"},
        MatchCase{"expired_set_cookie_deletes", {{kA, "s=1"}, {kA, "s=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}}, kA,
                  ""},
        MatchCase{"negative_max_age_deletes", {{kA, "s=1"}, {kA, "s=1; Max-Age=-5"}}, kA, ""},
        MatchCase{"deletion_of_another_path_leaves_the_cookie", {{kA, "s=1"}, {kA, "s=; Max-Age=0; Path=/x"}}, kA,
                  "s=1"},
        // hostile and malformed values
        MatchCase{"value_without_equals_is_ignored", {{kA, "a=1"}, {kA, "garbage"}, {kA, "b=2"}}, kA, "a=1; b=2"},
        MatchCase{"empty_name_is_ignored", {{kA, "a=1"}, {kA, "=x"}}, kA, "a=1"},
        MatchCase{"control_character_refuses_the_cookie", {{kA, "a=1"}, {kA, std::string("a=2\r\nX-Evil: 1")}}, kA,
                  "a=1"},
        MatchCase{"nul_byte_refuses_the_cookie", {{kA, "a=1"}, {kA, std::string("a=2\0x", 5)}}, kA, "a=1"},
        MatchCase{"invalid_utf8_refuses_the_cookie", {{kA, "a=1"}, {kA, "a=\xff\xfe"}}, kA, "a=1"},
        MatchCase{"oversized_name_and_value_refuse_the_cookie", {{kA, "a=1"}, {kA, "a=" + std::string(4096, 'v')}},
                  kA, "a=1"},
        MatchCase{"name_and_value_at_the_limit_are_kept", {{kA, "a=1"}, {kA, "a=" + std::string(4095, 'v')}}, kA,
                  "a=" + std::string(4095, 'v')},
        MatchCase{"oversized_domain_attribute_is_ignored",
                  {{kA, "s=1; Domain=" + std::string(1100, 'x') + ".example.org"}}, "https://b.example.org/", ""},
        MatchCase{"oversized_attribute_leaves_the_cookie_host_only",
                  {{kA, "s=1; Domain=" + std::string(1100, 'x') + ".example.org"}}, kA, "s=1"},
        MatchCase{"quotes_and_spaces_inside_the_value_are_kept", {{kA, " s = \"a b\" ; Path=/"}}, kA, "s=\"a b\""},
        MatchCase{"utf8_value_is_kept", {{kA, "s=d\xc3\xa9j\xc3\xa0"}}, kA, "s=d\xc3\xa9j\xc3\xa0"},
        MatchCase{"empty_value_is_a_cookie", {{kA, "s="}}, kA, "s="},
        MatchCase{"non_http_request_url_sets_nothing", {{"file:///etc/passwd", "s=1"}}, "file:///etc/passwd", ""},
        MatchCase{"unparsable_request_url_sets_nothing", {{"not a url", "s=1"}}, kA, ""},
        MatchCase{"unparsable_query_url_gives_nothing", {{kA, "s=1"}}, "::", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class Jar : public Clocked, public ::testing::Test {};

TEST_F(Jar, one_store_call_takes_every_value_and_skips_the_bad_ones) {
  // "broken" has no equals sign and b names a domain that a.example.org does not belong to. Both
  // are passed over without ending the call, so c, which comes after them, is still stored. c is
  // Secure and is sent because kA is an https URL.
  jar.store(kA, {"a=1", "broken", "b=2; Domain=evil.org", "c=3; Secure; HttpOnly; SameSite=Strict"});
  EXPECT_EQ(jar.cookie_header_for(kA), "a=1; c=3");
  // The header alone could not tell a refused cookie from one that is held but does not match, so
  // the stored count is checked as well.
  EXPECT_EQ(jar.cookies().size(), 2u);
}

TEST_F(Jar, keeps_the_cookie_as_the_server_described_it) {
  // The domain and the SameSite value arrive in unusual case and x=y is no cookie attribute. The
  // jar keeps example.org and Lax, and x=y does not appear in the text written back.
  jar.store("https://a.example.org/app/page",
            {"sid=abc; HttpOnly; SameSite=lax; Secure; Max-Age=3600; Domain=Example.org; Path=/app; x=y"});
  auto cookies = jar.cookies();
  ASSERT_EQ(cookies.size(), 1u);
  const Cookie& c = cookies[0];
  EXPECT_EQ(c.domain, "example.org");
  // A Domain attribute widens the cookie to the whole domain, so host_only is false and the
  // request host a.example.org is not what gets stored.
  EXPECT_FALSE(c.host_only);
  EXPECT_EQ(c.path, "/app");
  EXPECT_TRUE(c.path_from_attribute);
  // Max-Age becomes an absolute time when the cookie is stored: 12:00 plus 3600 seconds is 13:00.
  EXPECT_EQ(c.expires, kNow + hours(1));
  // The text is built from the parsed fields and not copied from the input: Max-Age, Domain and
  // Path arrived in that order and leave as Path, Domain, Max-Age.
  EXPECT_EQ(to_set_cookie_text(c.raw), "sid=abc; HttpOnly; SameSite=Lax; Secure; Path=/app; Domain=example.org; Max-Age=3600");
}

TEST_F(Jar, an_expired_cookie_stays_stored_but_is_not_sent) {
  jar.store(kA, {"s=1; Max-Age=10"});
  // Expiry is judged when the header is built, so moving the clock is enough to silence the cookie
  // while its record stays in the jar.
  now += seconds(11);
  EXPECT_EQ(jar.cookie_header_for(kA), "");
  EXPECT_EQ(jar.cookies().size(), 1u);  // the session file still records it
}

TEST_F(Jar, clear_removes_every_cookie) {
  // One host-only cookie and one domain cookie, so that both kinds must go.
  jar.store(kA, {"a=1", "b=2; Domain=example.org"});
  jar.clear();
  EXPECT_EQ(jar.cookie_header_for(kA), "");
  EXPECT_TRUE(jar.cookies().empty());
}

TEST_F(Jar, concurrent_stores_and_reads_lose_no_cookie) {
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while earlier threads are running. Each
  // thread fills 200 / 40 = 5 hosts of its own with distinct names, so no store replaces another
  // and a missing cookie means a lost update. The jar's clock reads now from all these threads, so
  // nothing may assign to now until they are joined.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // 40 domains of 40 cookies: within the store's limits.
        const std::string url = "https://d" + std::to_string(t) + "-" + std::to_string(i / 40) + ".example.org/";
        // The read after each store runs against the stores of other threads. It is more than a
        // plain read for the jar, because being sent also counts as use when cookies are evicted.
        jar.store(url, {"c" + std::to_string(t) + "_" + std::to_string(i) + "=v"});
        (void)jar.cookie_header_for(url);
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 200 cookies. This is below the overall limit of 3000, so eviction cannot
  // explain a lower count.
  EXPECT_EQ(jar.cookies().size(), 1600u);
}

// Row type shared by the cookie date suite and the RFC 3339 suite. An expected value of nullopt
// means that the parser must refuse the text.
struct DateCase {
  const char* name;
  std::string text;
  std::optional<std::string> expected;  // RFC 3339 form
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class CookieDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(CookieDate, parses_the_forms_servers_send) {
  const auto& c = GetParam();
  auto parsed = parse_cookie_date(c.text);
  if (!c.expected) {
    // The message is evaluated only when the expectation fails, that is when parsed does hold a
    // value, so the dereference never meets an empty optional.
    EXPECT_FALSE(parsed) << format_rfc3339_utc(*parsed);
    return;
  }
  // ASSERT leaves the test on failure, which keeps the next line from dereferencing an empty
  // optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(format_rfc3339_utc(*parsed), *c.expected);
}

// Two-digit years split at 70: 69 becomes 2069, 70 becomes 1970 and 15 becomes 2015. The weekday
// may be missing and month names may be in lower case. The day is checked against its month and
// year, so 29 Feb 2028 passes and 30 Feb 2028 is refused, not rolled over into March.
INSTANTIATE_TEST_SUITE_P(
    Forms, CookieDate,
    ::testing::Values(DateCase{"imf_fixdate", "Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21T07:28:00Z"},
                      DateCase{"rfc850", "Wednesday, 21-Oct-15 07:28:00 GMT", "2015-10-21T07:28:00Z"},
                      DateCase{"asctime", "Wed Oct 21 07:28:00 2015", "2015-10-21T07:28:00Z"},
                      DateCase{"two_digit_year_before_70", "21 Oct 69 07:28:00", "2069-10-21T07:28:00Z"},
                      DateCase{"two_digit_year_from_70", "21 Oct 70 07:28:00", "1970-10-21T07:28:00Z"},
                      DateCase{"single_digit_fields", "1 jan 2030 7:8:9", "2030-01-01T07:08:09Z"},
                      DateCase{"leap_day", "29 Feb 2028 00:00:00", "2028-02-29T00:00:00Z"},
                      DateCase{"day_that_does_not_exist", "30 Feb 2028 00:00:00", std::nullopt},
                      DateCase{"hour_out_of_range", "21 Oct 2015 24:00:00", std::nullopt},
                      DateCase{"year_before_1601", "21 Oct 1600 00:00:00", std::nullopt},
                      DateCase{"no_time", "21 Oct 2015", std::nullopt},
                      DateCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class Rfc3339 : public ::testing::TestWithParam<DateCase> {};

TEST_P(Rfc3339, reads_any_offset_and_fraction) {
  const auto& c = GetParam();
  auto parsed = parse_rfc3339(c.text);
  if (!c.expected) {
    EXPECT_FALSE(parsed) << format_rfc3339_utc(*parsed);
    return;
  }
  ASSERT_TRUE(parsed);
  EXPECT_EQ(format_rfc3339_utc(*parsed), *c.expected);
}

// The offset is subtracted to reach UTC, which can change the date: 01:00+02:00 becomes 23:00 on
// the day before, and 23:30-01:00 on 31 December becomes 00:30 on 1 January. A fraction is cut off
// and not rounded, so 09.999999 stays 09. The text must end after the zone, and a zone is
// required.
INSTANTIATE_TEST_SUITE_P(
    Forms, Rfc3339,
    ::testing::Values(DateCase{"utc", "2030-05-06T07:08:09Z", "2030-05-06T07:08:09Z"},
                      DateCase{"fraction_is_dropped", "2030-05-06T07:08:09.999999Z", "2030-05-06T07:08:09Z"},
                      DateCase{"positive_offset", "2030-05-06T01:00:00+02:00", "2030-05-05T23:00:00Z"},
                      DateCase{"negative_offset_with_fraction", "2030-12-31T23:30:00.5-01:00", "2031-01-01T00:30:00Z"},
                      DateCase{"lower_case_letters", "2030-05-06t07:08:09z", "2030-05-06T07:08:09Z"},
                      DateCase{"no_zone", "2030-05-06T07:08:09", std::nullopt},
                      DateCase{"month_thirteen", "2030-13-06T07:08:09Z", std::nullopt},
                      DateCase{"empty_fraction", "2030-05-06T07:08:09.Z", std::nullopt},
                      DateCase{"trailing_text", "2030-05-06T07:08:09Zjunk", std::nullopt},
                      DateCase{"truncated", "2030-05-06T07:08", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });


// --- limits (RFC 6265 section 6.1) -------------------------------------------------------------

class CookieLimits : public Clocked, public ::testing::Test {
 protected:
  // Counts the stored cookies whose domain is exactly this text. Subdomains are not included, and
  // expired cookies are, because cookies() does not filter by time.
  std::size_t count_for(const std::string& domain) const {
    std::size_t n = 0;
    for (const auto& c : jar.cookies()) n += c.domain == domain;
    return n;
  }
  // Looks for the name under any domain, so it is useful only where a test gives its cookies
  // distinct names.
  bool holds(const std::string& name) const {
    for (const auto& c : jar.cookies())
      if (c.name() == name) return true;
    return false;
  }
};

TEST_F(CookieLimits, a_domain_keeps_fifty_cookies_and_loses_the_least_recently_used_first) {
  // A separate path for each cookie lets a single request touch just one of them. The 50 stores
  // fill the domain exactly, so nothing has been evicted at this point.
  for (int i = 0; i < 50; ++i) jar.store(kA, {"c" + std::to_string(i) + "=1; Path=/p" + std::to_string(i)});
  // c0 is sent again, so c1 is now the least recently used.
  ASSERT_EQ(jar.cookie_header_for(kA + "p0"), "c0=1");
  // The 51st cookie forces one out. The clock has not moved since the first store, so the order of
  // use must decide and timestamps could not.
  jar.store(kA, {"c50=1; Path=/"});
  EXPECT_EQ(count_for("a.example.org"), 50u);
  EXPECT_TRUE(holds("c0"));
  EXPECT_FALSE(holds("c1"));
  EXPECT_TRUE(holds("c50"));
  // Another domain is not touched by this one's limit.
  jar.store("https://b.example.org/", {"other=1"});
  EXPECT_EQ(count_for("b.example.org"), 1u);
  EXPECT_EQ(count_for("a.example.org"), 50u);
}

TEST_F(CookieLimits, expired_cookies_go_before_any_live_one) {
  // 45 live and 5 brief cookies make 50, a full domain.
  for (int i = 0; i < 45; ++i) jar.store(kA, {"live" + std::to_string(i) + "=1"});
  for (int i = 0; i < 5; ++i) jar.store(kA, {"brief" + std::to_string(i) + "=1; Max-Age=60"});
  now += minutes(2);
  // Five new cookies need five places, as many as the expired ones held. Going by last use alone
  // would have removed live0 to live4 instead.
  for (int i = 0; i < 5; ++i) jar.store(kA, {"new" + std::to_string(i) + "=1"});
  EXPECT_EQ(count_for("a.example.org"), 50u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(holds("brief" + std::to_string(i)));
  EXPECT_TRUE(holds("live0"));  // the least recently used live cookie stays
  EXPECT_TRUE(holds("new4"));
}

TEST_F(CookieLimits, the_store_keeps_three_thousand_cookies_in_all) {
  for (int d = 0; d < 70; ++d) {
    const std::string url = "https://d" + std::to_string(d) + ".example.org/";
    std::vector<std::string> values;
    // 45 cookies per host stay below the 50 allowed for a domain, so only the overall limit can
    // evict here.
    for (int i = 0; i < 45; ++i) values.push_back("c" + std::to_string(i) + "=1");
    jar.store(url, values);
  }
  EXPECT_EQ(jar.cookies().size(), CookieJar::kCookies);
  EXPECT_EQ(count_for("d0.example.org"), 0u);   // 70 * 45 = 3150: the first 150 went
  // d0, d1 and d2 lose their 45 cookies each, 135 together. The remaining 15 of the 150 come from
  // d3, which leaves it 30.
  EXPECT_EQ(count_for("d3.example.org"), 30u);
  EXPECT_EQ(count_for("d69.example.org"), 45u);
}

TEST_F(CookieLimits, loading_more_than_the_limits_keeps_the_newest) {
  for (int i = 0; i < 80; ++i) {
    // insert() takes a finished cookie, with no request URL and no Set-Cookie text to parse, yet
    // the domain limit still applies. Of 80 cookies the first 30, c0 to c29, make room for the
    // rest.
    Cookie cookie;
    cookie.raw.name = "c" + std::to_string(i);
    cookie.raw.value = "1";
    cookie.domain = "a.example.org";
    jar.insert(cookie);
  }
  EXPECT_EQ(count_for("a.example.org"), 50u);
  EXPECT_FALSE(holds("c29"));
  EXPECT_TRUE(holds("c30"));
}

}  // namespace
}  // namespace zelto
