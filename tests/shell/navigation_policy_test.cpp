/*
 * Checks the decisions taken when a web view wants to go somewhere, and the small URL and string
 * builders around them. For the main view, a URL and a view of the gateway (local port, server,
 * whether outside pages are allowed for now) give one decision: load it, load a local path
 * instead, hand it to the system opener, or do nothing. A request for a new window gives the same
 * kind of decision, and a path it names is then joined to the local origin. The Moodle view has
 * its own, simpler policy that looks at the URL alone.
 */
#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace zelto {
namespace {

// The URLs in the tables spell this port out as 48211, so a change here must be made there too.
constexpr std::uint16_t kPort = 48211;

// The defaults are a known server and no outside pages. `gateway({})` passes an empty optional,
// which means no server, not the default one.
GatewayView gateway(std::optional<std::string> server = "https://tasks.example.org", bool external = false) {
  GatewayView view;
  view.port = kPort;
  if (server) view.server = Url::parse(*server);
  view.external_allowed = external;
  return view;
}

struct NavigationCase {
  std::string name;
  std::string url;
  GatewayView gateway;
  // Compared as a whole, so a case also fails when a field it does not mention is set.
  NavigationDecision expected;
};
// Kept in the namespace of the type, where GoogleTest finds it by argument lookup and prints the
// name on failure.
void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }

// These helpers set only the fields that matter and leave the rest at their defaults. `clear`
// marks a decision that also ends the period in which outside pages may load.
NavigationDecision allow(bool clear = false) { return {.allow = true, .clear_external = clear}; }
NavigationDecision reroute(std::string path) { return {.navigate_main = std::move(path)}; }
NavigationDecision external(std::string url) { return {.open_external = std::move(url)}; }
// All defaults: the page is not loaded and no other place is offered.
NavigationDecision refuse() { return {}; }

class MainNavigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(MainNavigation, decides) {
  EXPECT_EQ(main_navigation_policy(GetParam().url, GetParam().gateway), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainNavigation,
    ::testing::Values(
        NavigationCase{"about_blank", "about:blank", gateway(), allow()},
        NavigationCase{"data_url", "data:text/html,hi", gateway(), allow()},
        NavigationCase{"blob_url", "blob:http://127.0.0.1:48211/1b2c", gateway(), allow()},
        NavigationCase{"local_page_clears_deadline", "http://127.0.0.1:48211/w/1/board/2", gateway({}, true),
                       allow(true)},
        NavigationCase{"local_auth_callback_keeps_deadline", "http://127.0.0.1:48211/api/auth/callback",
                       gateway({}, true), allow()},
        NavigationCase{"local_sso_wait_keeps_deadline", "http://127.0.0.1:48211/__zelto/sso-wait", gateway(),
                       allow()},
        NavigationCase{"local_sso_keeps_deadline", "http://127.0.0.1:48211/__zelto/sso?code=1", gateway(),
                       allow()},
        NavigationCase{"localhost_is_not_local", "http://localhost:48211/w/1", gateway(),
                       external("http://localhost:48211/w/1")},
        NavigationCase{"ipv6_loopback_is_not_local", "http://[::1]:48211/w/1", gateway(),
                       external("http://[::1]:48211/w/1")},
        NavigationCase{"other_local_port_is_not_local", "http://127.0.0.1:1/w/1", gateway(),
                       external("http://127.0.0.1:1/w/1")},
        NavigationCase{"server_link_is_rerouted", "https://tasks.example.org/w/1/doc/9?x=1#top", gateway(),
                       reroute("/w/1/doc/9?x=1#top")},
        NavigationCase{"server_with_explicit_default_port", "https://tasks.example.org/w/1/doc/9?x=1#top",
                       gateway("https://tasks.example.org:443"), reroute("/w/1/doc/9?x=1#top")},
        NavigationCase{"link_with_explicit_default_port", "https://tasks.example.org:443/w/2", gateway(),
                       reroute("/w/2")},
        NavigationCase{"server_link_keeps_empty_query", "https://tasks.example.org/w/3?", gateway(),
                       reroute("/w/3?")},
        NavigationCase{"server_with_other_port_is_outside", "https://tasks.example.org:8443/w/1", gateway(),
                       external("https://tasks.example.org:8443/w/1")},
        NavigationCase{"server_over_http_is_outside", "http://tasks.example.org/w/1", gateway(),
                       external("http://tasks.example.org/w/1")},
        NavigationCase{"no_server_nothing_is_rerouted", "https://tasks.example.org/w/1", gateway({}),
                       external("https://tasks.example.org/w/1")},
        NavigationCase{"outside_inside_deadline", "https://accounts.example.com/o/auth", gateway({}, true),
                       allow()},
        NavigationCase{"outside_after_deadline", "https://accounts.example.com/o/auth", gateway(),
                       external("https://accounts.example.com/o/auth")},
        NavigationCase{"mailto_goes_to_opener", "mailto:someone@example.org", gateway(),
                       external("mailto:someone@example.org")},
        NavigationCase{"mailto_inside_deadline_goes_to_opener", "mailto:someone@example.org", gateway({}, true),
                       external("mailto:someone@example.org")},
        NavigationCase{"file_is_refused", "file:///etc/passwd", gateway({}, true), refuse()},
        NavigationCase{"javascript_is_refused", "javascript:alert(1)", gateway(), refuse()},
        NavigationCase{"custom_scheme_is_refused", "zelto://w/1", gateway(), refuse()}),
    [](const auto& info) { return info.param.name; });

// A separate fixture class, because a table is bound to the suite name and these cases must not
// run through the other policy.
class MainNewWindow : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(MainNewWindow, never_opens_a_window) {
  const NavigationDecision decision = main_new_window_policy(GetParam().url, GetParam().gateway);
  EXPECT_EQ(decision, GetParam().expected);
}

// A local page that could simply load becomes a path for the main view, since no second window is
// made. Its query stays but its fragment goes: /w/1/inbox#x gives /w/1/inbox. A server link is
// already a reroute and keeps its fragment, as in /w/1/doc/9#top.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainNewWindow,
    ::testing::Values(
        NavigationCase{"local_page_opens_in_main_without_fragment", "http://127.0.0.1:48211/w/1/inbox#x",
                       gateway(), {.clear_external = true, .navigate_main = "/w/1/inbox"}},
        NavigationCase{"local_page_keeps_query", "http://127.0.0.1:48211/w/1/inbox?tab=2", gateway(),
                       {.clear_external = true, .navigate_main = "/w/1/inbox?tab=2"}},
        NavigationCase{"server_link_is_rerouted_once", "https://tasks.example.org/w/1/doc/9#top", gateway(),
                       reroute("/w/1/doc/9#top")},
        NavigationCase{"outside_link_goes_to_opener", "https://example.com/", gateway(),
                       external("https://example.com/")},
        NavigationCase{"outside_inside_deadline_opens_path_in_main", "https://accounts.example.com/o/auth?a=1",
                       gateway({}, true), reroute("/o/auth?a=1")}),
    [](const auto& info) { return info.param.name; });

// A path alone does not mean that the main view moves: the caller must also get a URL from
// `main_target`, which can return nothing.
TEST(MainNewWindow, about_blank_leads_nowhere) {
  const NavigationDecision decision = main_new_window_policy("about:blank", gateway());
  EXPECT_FALSE(decision.allow);
  EXPECT_FALSE(decision.open_external);
  // Stops the test here if there is no path, as the next check dereferences it.
  ASSERT_TRUE(decision.navigate_main);
  // The path runs on from the port and does not parse, so "main" is not navigated.
  EXPECT_FALSE(main_target(kPort, *decision.navigate_main));
}

// The query and fragment travel inside the path argument and must come out unescaped, or the page
// would receive them as part of its path.
TEST(MainTarget, joins_local_origin_and_path) {
  const auto url = main_target(kPort, "/w/1/doc/9?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->str(), "http://127.0.0.1:48211/w/1/doc/9?x=1#top");
}

// Has no gateway: neither the local port nor the server plays a part in this policy.
struct MoodleCase {
  std::string name;
  std::string url;
  MoodleNavigation expected;
};
void PrintTo(const MoodleCase& c, std::ostream* os) { *os << c.name; }

class MoodleNavigationPolicy : public ::testing::TestWithParam<MoodleCase> {};

TEST_P(MoodleNavigationPolicy, decides) { EXPECT_EQ(moodle_navigation_policy(GetParam().url), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MoodleNavigationPolicy,
    ::testing::Values(MoodleCase{"any_https_site", "https://moodle.example.edu/course/1", MoodleNavigation::allow},
                      MoodleCase{"any_http_site", "http://other.example.com/", MoodleNavigation::allow},
                      MoodleCase{"about_blank", "about:blank", MoodleNavigation::allow},
                      MoodleCase{"data_url", "data:text/plain,x", MoodleNavigation::allow},
                      MoodleCase{"blob_url", "blob:https://moodle.example.edu/1", MoodleNavigation::allow},
                      MoodleCase{"mailto", "mailto:teacher@example.edu", MoodleNavigation::open_external},
                      MoodleCase{"web_zelto_token", "web+zelto://token=abc", MoodleNavigation::sign_in_finished},
                      MoodleCase{"moodlemobile_token", "moodlemobile://token=abc",
                                 MoodleNavigation::sign_in_finished},
                      MoodleCase{"file", "file:///etc/passwd", MoodleNavigation::deny},
                      MoodleCase{"javascript", "javascript:void(0)", MoodleNavigation::deny}),
    [](const auto& info) { return info.param.name; });

// Scheme, host and port must all match; each false case but the last changes just one of them.
// about:blank parses but has no such origin.
TEST(LocalOrigin, is_exactly_the_loopback_address_and_port) {
  EXPECT_TRUE(has_local_origin(*Url::parse("http://127.0.0.1:48211/x"), kPort));
  EXPECT_FALSE(has_local_origin(*Url::parse("https://127.0.0.1:48211/x"), kPort));
  EXPECT_FALSE(has_local_origin(*Url::parse("http://localhost:48211/x"), kPort));
  EXPECT_FALSE(has_local_origin(*Url::parse("http://127.0.0.1:48212/x"), kPort));
  EXPECT_FALSE(has_local_origin(*Url::parse("about:blank"), kPort));
}

// The query and fragment are left out, so ?a=1#b does not reach the log. False covers both a
// reroute and the opener, which share one verdict text.
TEST(NavigationLogLine, names_origin_path_and_verdict) {
  EXPECT_EQ(navigation_log_line("http://127.0.0.1:48211/w/7/inbox?a=1#b", true),
            "navigation http://127.0.0.1:48211/w/7/inbox -> allow");
  EXPECT_EQ(navigation_log_line("https://tasks.example.org/w/1", false),
            "navigation https://tasks.example.org/w/1 -> redirect/external");
}

// No title gives no query, while an empty title still gives "?title=". A space becomes +, and
// other characters are escaped by UTF-8 byte, so É becomes %C3%89. Of the marks, * - . _ stay as
// they are but ~ becomes %7E.
TEST(QuickAddUrl, form_encodes_the_title) {
  EXPECT_EQ(quick_add_url(kPort, std::nullopt), "http://127.0.0.1:48211/__zelto/quick-add");
  EXPECT_EQ(quick_add_url(kPort, "a b&c"), "http://127.0.0.1:48211/__zelto/quick-add?title=a+b%26c");
  EXPECT_EQ(quick_add_url(kPort, ""), "http://127.0.0.1:48211/__zelto/quick-add?title=");
  EXPECT_EQ(quick_add_url(kPort, "Été *-._~/"),
            "http://127.0.0.1:48211/__zelto/quick-add?title=%C3%89t%C3%A9+*-._%7E%2F");
}

TEST(JsonStringLiteral, escapes_only_quote_backslash_and_controls) {
  EXPECT_EQ(json_string_literal("say \"hi\"\nnow"), "\"say \\\"hi\\\"\\nnow\"");
  EXPECT_EQ(json_string_literal("a\\b\tc\rd\be\ff"), "\"a\\\\b\\tc\\rd\\be\\ff\"");
  EXPECT_EQ(json_string_literal(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  // Built from a count and a character, because a "\0" literal would arrive as an empty string.
  EXPECT_EQ(json_string_literal(std::string(1, '\0')), "\"\\u0000\"");
  EXPECT_EQ(json_string_literal("Tâche à faire / \x7f"), "\"Tâche à faire / \x7f\"");
  EXPECT_EQ(json_string_literal("</script>"), "\"</script>\"");
  // JavaScript has taken U+2028 and U+2029 in string literals since ES2019, as every WebKitGTK does.
  EXPECT_EQ(json_string_literal("a\u2028b\u2029"), "\"a\u2028b\u2029\"");
}

// Invalid UTF-8 becomes U+FFFD, as everywhere the client writes JSON.
TEST(JsonStringLiteral, replaces_invalid_utf8) {
  // E2 82 is the start of a three-byte character that never ends and becomes one U+FFFD; the lone
  // FF becomes another. The literal is split because the c of "che" would otherwise be read as a
  // hex digit of \x82.
  EXPECT_EQ(json_string_literal("T\xE2\x82" "che \xff"), "\"T\xEF\xBF\xBD" "che \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace zelto
