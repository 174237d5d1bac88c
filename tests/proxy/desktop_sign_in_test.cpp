// The desktop sign-in through the system browser, over real sockets against the fake server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "config/session_store.hpp"
#include "proxy/pages.hpp"
#include "routes_support.hpp"
#include "support/log_capture.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::Reply;

// Plays the parties of a sign-in: `window` sends requests as the web application, `callback` as
// the system browser coming back, and `app` gives the fake server its sign-in routes. `calls`
// records what the gateway asked for outside itself, such as URLs to open, and a test then follows
// such a URL with `testing::browser_open`.
class DesktopSignIn : public testing::RoutesFixture {
 protected:
  void SetUp() override { start(server.url()); }

  // The web application asks to sign in with a provider.
  testing::RawResponse login(const std::string& target) { return window("GET", target); }
  // Starts a sign-in and returns the start URL the browser was given.
  std::string begin(const std::string& target = "/api/auth/login/github") {
    auto answer = login(target);
    EXPECT_EQ(answer.status, 200);
    // The same shape as the server's own answer, an object with `url`, but pointing to the
    // gateway's wait page, so the web application can follow it as usual.
    EXPECT_EQ(answer.body, R"({"url":"/__zelto/sso-wait"})");
    auto opened = calls.opened_urls();
    // The newest URL is returned, so a test can begin more than once; an empty string means that
    // none was opened.
    return opened.empty() ? std::string() : opened.back();
  }
  // The browser comes back; only the Host, as a browser on the loopback address sends it.
  testing::RawResponse callback(const std::string& query, testing::HeaderList extra = {}) {
    testing::HeaderList headers = {{"Host", host()}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return request("GET", "/__zelto/sso" + query, headers);
  }
  std::string state_of(const std::string& url) { return testing::query_param(url, "state").value_or(""); }
  // Parsed values compare by key and content, whatever the order of the keys. Tests that care
  // about the exact text compare the body instead.
  json status() { return json_of(window("GET", "/__zelto/sso-status")); }
  // The first argument chooses French and the second success, so this is the English page for a
  // failure.
  std::string failure_page() { return pages::sso_result_html(false, false); }

  FakeServer server;
  // Built from `server`, so it has to be declared after it: members are constructed in order of
  // declaration and destroyed in reverse.
  testing::FakeZeltoApp app{server};
};

// ---- interception ----

struct LoginCase {
  std::string name;
  std::string target;
  std::string provider_in_url;  // as written into the start URL
  std::string redirect;         // stored for after the sign-in
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class Interception : public DesktopSignIn, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(Interception, opens_the_start_page_and_sends_the_window_to_the_wait_page) {
  const auto& c = GetParam();
  const std::string url = begin(c.target);
  ASSERT_FALSE(url.empty());
  const std::string prefix =
      server.url("/api/auth/desktop/start?provider=" + c.provider_in_url + "&port=" + std::to_string(proxy->port) +
                 "&state=");
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The state is cut out by length and not up to the next `&`. One of another length therefore
  // makes the check of its characters or that of `&challenge=` fail.
  const std::string state = url.substr(prefix.size(), 43);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string rest = url.substr(prefix.size() + 43);
  ASSERT_TRUE(rest.starts_with("&challenge=")) << url;
  // `&challenge=` has 11 characters. A SHA-256 hash in base64url without padding has 43: 256 bits
  // at 6 bits a character round up to 43.
  EXPECT_EQ(rest.size(), 11u + 43u);
  // The extra parentheses around the JSON keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(status(), (json{{"pending", true}, {"done", false}, {"error", nullptr}, {"redirect", c.redirect}}));
  // The health request is how the gateway learns whether the server supports this sign-in. The
  // login route itself must not be asked, because the gateway answers it in the server's place.
  EXPECT_EQ(count_requests(server, "GET", "/api/health"), 1u);
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.starts_with("/api/auth/login/")) << r.target;
}

// The provider is taken from the path as written and escaped once more, so the `%` in `git%20hub`
// becomes `%25` and gives `git%2520hub`. A redirect is decoded first and judged afterwards:
// `%2Fw%2F1+2` becomes `/w/1 2`. Only a path on the same server is kept. Browsers read
// `//evil.example` as another host, and also the forms with a backslash or with a tab between the
// slashes, so these fall back to `/`.
INSTANTIATE_TEST_SUITE_P(
    Requests, Interception,
    ::testing::Values(
        LoginCase{"empty_provider", "/api/auth/login/", "", "/"},
        LoginCase{"plain_provider_and_redirect", "/api/auth/login/github?redirect=/w/1/board/2", "github",
                  "/w/1/board/2"},
        LoginCase{"escape_kept_and_encoded_again", "/api/auth/login/git%20hub", "git%2520hub", "/"},
        LoginCase{"bytes_outside_the_kept_set", "/api/auth/login/a+b.c~d_e-f", "a%2Bb.c~d_e-f", "/"},
        LoginCase{"repeated_prefix", "/api/auth/login//api/auth/login/gitlab", "gitlab", "/"},
        LoginCase{"redirect_decoded", "/api/auth/login/x?redirect=%2Fw%2F1+2", "x", "/w/1 2"},
        LoginCase{"redirect_slash", "/api/auth/login/x?redirect=/", "x", "/"},
        LoginCase{"redirect_first_wins", "/api/auth/login/x?redirect=/a&redirect=/b", "x", "/a"},
        LoginCase{"redirect_empty", "/api/auth/login/x?redirect=", "x", "/"},
        LoginCase{"redirect_relative", "/api/auth/login/x?redirect=w/1", "x", "/"},
        LoginCase{"redirect_scheme_relative", "/api/auth/login/x?redirect=//evil.example", "x", "/"},
        LoginCase{"redirect_escaped_scheme_relative", "/api/auth/login/x?redirect=%2F%2Fevil.example", "x", "/"},
        LoginCase{"redirect_backslash", "/api/auth/login/x?redirect=/%5Cevil.example", "x", "/"},
        LoginCase{"redirect_tab", "/api/auth/login/x?redirect=/%09/evil.example", "x", "/"},
        LoginCase{"redirect_absolute", "/api/auth/login/x?redirect=https://evil.example/", "x", "/"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopSignIn, the_challenge_is_the_hash_of_the_verifier_that_only_the_exchange_carries) {
  const std::string url = begin();
  // Read from the gateway's own state, as the start URL must not contain it. The value is copied
  // because the temporary guard from `lock()` ends with this statement.
  const std::string verifier = proxy->pending_sso.lock()->value().verifier;
  EXPECT_EQ(testing::query_param(url, "challenge"), s256_challenge(verifier));
  EXPECT_EQ(url.find(verifier), std::string::npos);
}

// Only a GET below `/api/auth/login/` starts a desktop sign-in. `/api/auth/loginx` shares the
// letters but lacks the slash, and POST and HEAD go to the server, all without even a health
// request.
TEST_F(DesktopSignIn, other_methods_and_paths_are_forwarded) {
  server.on("*", "/api/auth/*", Reply::json(R"({"url":"https://id.example/"})"));
  EXPECT_EQ(window("POST", "/api/auth/login/github").status, 200);
  EXPECT_EQ(window("GET", "/api/auth/loginx").status, 200);
  EXPECT_EQ(window("HEAD", "/api/auth/login/github").status, 200);
  EXPECT_TRUE(calls.opened_urls().empty());
  EXPECT_EQ(count_requests(server, "GET", "/api/health"), 0u);
}

struct ProbeCase {
  std::string name;
  Reply health;
  bool remembered;  // a second sign-in asks no more
  bool slow = false;  // waits out a shortened probe limit
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class SupportProbe : public DesktopSignIn, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(SupportProbe, without_support_the_sign_in_stays_in_the_window) {
  // Held in an optional so that the shortened limits exist only for the slow case and last to the
  // end of the test. That case delays its answer by 20 seconds, far beyond the 1500 ms allowed
  // here.
  std::optional<testing::ShortProbes> limits;
  if (GetParam().slow) limits.emplace(std::chrono::milliseconds(1500));
  server.on("GET", "/api/health", GetParam().health);
  // The second sign-in shows whether the outcome of the first probe was kept.
  for (int i = 0; i < 2; ++i) {
    auto answer = login("/api/auth/login/github");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json_of(answer)["url"], server.url("/__provider/github"));  // the server's own answer
  }
  EXPECT_TRUE(calls.opened_urls().empty());
  EXPECT_EQ(count_requests(server, "GET", "/api/auth/login/github"), 2u);
  // Undecided support is asked again (the client may retry a dropped request on its own).
  if (GetParam().remembered) {
    EXPECT_EQ(count_requests(server, "GET", "/api/health"), 1u);
  } else {
    EXPECT_GE(count_requests(server, "GET", "/api/health"), 2u);
  }
}

// Any JSON answer settles the question, even an array with status 500, and only a `desktop_sso`
// that is the boolean true means support: the text `"true"` does not. An HTML page, a dropped
// connection or a timeout says nothing about the server's abilities, so the next sign-in asks
// again.
INSTANTIATE_TEST_SUITE_P(
    Health, SupportProbe,
    ::testing::Values(ProbeCase{"no_desktop_sso_key", Reply::json(R"({"status":"ok"})"), true},
                      ProbeCase{"desktop_sso_false", Reply::json(R"({"status":"ok","desktop_sso":false})"), true},
                      ProbeCase{"desktop_sso_text", Reply::json(R"({"status":"ok","desktop_sso":"true"})"), true},
                      ProbeCase{"json_array_with_error_status", Reply::json("[true]", 500), true},
                      ProbeCase{"html", Reply::html("<html>down</html>", 503), false},
                      ProbeCase{"dropped", Reply::dropped(), false},
                      ProbeCase{"too_slow", Reply::json(R"({"desktop_sso":true})").delay(std::chrono::seconds(20)),
                                false, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopSignIn, support_is_remembered_per_server) {
  begin();
  begin();
  EXPECT_EQ(count_requests(server, "GET", "/api/health"), 1u);
  FakeServer other;
  testing::FakeZeltoApp other_app(other);
  other_app.set_desktop_sso(false);
  // The server is changed while the gateway runs, so what was learnt about the old one must not
  // carry over. The new one is asked, reports no support, and gets the login request itself. The
  // number of opened URLs stays at two, from the two sign-ins before.
  proxy->config.write()->server = other.url();
  EXPECT_EQ(json_of(login("/api/auth/login/github"))["url"], other.url("/__provider/github"));
  EXPECT_EQ(count_requests(other, "GET", "/api/health"), 1u);
  EXPECT_EQ(calls.opened_urls().size(), 2u);
}

// ---- the callback ----

TEST_F(DesktopSignIn, a_wrong_state_leaves_the_sign_in_waiting_for_the_right_one) {
  const std::string url = begin();
  std::string state = state_of(url);
  std::string wrong = state;
  // Picks a character that is sure to differ, so the wrong state still has the right length and
  // alphabet.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // In turn: a changed state, one cut to 42 of its 43 characters, one with a character too many,
  // the right state without a code, a code without a state, and no query at all. None of them may
  // use up the sign-in.
  for (const std::string& query : {"?code=c&state=" + wrong, "?code=c&state=" + state.substr(0, 42),
                                   "?code=c&state=" + state + "x", "?state=" + state, std::string("?code=c"), std::string()}) {
    auto answer = callback(query);
    EXPECT_EQ(answer.status, 200) << query;
    EXPECT_EQ(answer.body, failure_page()) << query;
  }
  // No code was sent to the server, and below, the error stays null: a stray callback is not
  // recorded as a failed sign-in.
  EXPECT_TRUE(app.exchanges().empty());
  EXPECT_EQ(status()["pending"], true);
  EXPECT_EQ(status()["error"], nullptr);
  auto browser = testing::browser_open(url);
  EXPECT_EQ(browser.body, pages::sso_result_html(false, true));
  EXPECT_EQ(status()["done"], true);
}

TEST_F(DesktopSignIn, without_a_pending_sign_in_the_callback_fails) {
  // With nothing pending there is no state to compare with, so the code must not go to the server.
  auto answer = callback("?code=c&state=s");
  EXPECT_EQ(answer.body, failure_page());
  EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(app.exchanges().empty());
}

TEST_F(DesktopSignIn, a_second_callback_after_success_fails) {
  const std::string url = begin();
  auto first = testing::browser_open(url);
  ASSERT_EQ(first.body, pages::sso_result_html(false, true));
  // Sends the query of the successful callback once more, taken from the `?` of the address where
  // the browser ended. The success used up the sign-in, so the counts of exchanges and of
  // completed sign-ins stay at one.
  auto again = callback(first.final_url.substr(first.final_url.find('?')));
  EXPECT_EQ(again.body, failure_page());
  EXPECT_EQ(app.exchanges().size(), 1u);
  EXPECT_EQ(calls.signed_in_count(), 1);
}

TEST_F(DesktopSignIn, a_refused_exchange_is_recorded_and_a_later_try_still_succeeds) {
  const std::string url = begin("/api/auth/login/github?redirect=/w/1");
  // The exchange is answered with 401 until the forced status is set back to 0, which lets the
  // fake server decide again.
  app.force_exchange_status(401);
  auto refused = testing::browser_open(url);
  EXPECT_EQ(refused.body, failure_page());
  // A refused exchange records the error but keeps `pending` true, which is what allows the second
  // try below with the same state.
  EXPECT_EQ(status(), (json{{"done", false}, {"error", "exchange_failed"}, {"pending", true}, {"redirect", "/w/1"}}));
  // Compares the text as well, since the check above would not notice a change in spacing or key
  // order.
  EXPECT_EQ(window("GET", "/__zelto/sso-status").body,
            R"({"done":false,"error":"exchange_failed","pending":true,"redirect":"/w/1"})");
  EXPECT_EQ(calls.signed_in_count(), 0);

  app.force_exchange_status(0);
  EXPECT_EQ(window("POST", "/__zelto/sso-reopen").status, 204);
  auto opened = calls.opened_urls();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], url);  // the same state and challenge
  auto accepted = testing::browser_open(opened[1]);
  EXPECT_EQ(accepted.body, pages::sso_result_html(false, true));
  // The earlier error stays in the status after the success, so `error` alone does not mean that
  // the sign-in failed; `done` has to be looked at too.
  EXPECT_EQ(status(), (json{{"done", true}, {"error", "exchange_failed"}, {"pending", false}, {"redirect", "/w/1"}}));
}

TEST_F(DesktopSignIn, an_unreachable_server_at_the_exchange_is_a_failed_exchange) {
  const std::string url = begin();
  // Stopped only after `begin`, whose health request needs the server. The callback is then sent
  // directly, because the start page lived on the server that is now gone.
  server.stop();
  auto answer = callback("?code=c&state=" + state_of(url));
  EXPECT_EQ(answer.body, failure_page());
  EXPECT_EQ(status()["error"], "exchange_failed");
}

struct LanguageCase {
  std::string name;
  std::optional<std::string> accept_language;
  bool french;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class ResultLanguage : public DesktopSignIn, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(ResultLanguage, follows_the_first_language_of_the_browser) {
  testing::HeaderList extra;
  if (GetParam().accept_language) extra.push_back({"Accept-Language", *GetParam().accept_language});
  // The language is checked on two ways to a failure: first with nothing pending, then with the
  // right state and an exchange that fails.
  auto failed = callback("?code=c&state=s", extra);
  EXPECT_EQ(failed.body, pages::sso_result_html(GetParam().french, false));
  const std::string url = begin();
  auto done = callback("?code=c&state=" + state_of(url), extra);  // the code is refused by the server
  EXPECT_EQ(done.body, pages::sso_result_html(GetParam().french, false));
}

// Only the start of the header counts, and in lower case: `fr-FR,fr;q=0.9` gives French, `FR-fr`
// does not, and neither does French listed after English. A value with bytes outside ASCII is
// passed over even though it begins with `fr`.
INSTANTIATE_TEST_SUITE_P(
    Headers, ResultLanguage,
    ::testing::Values(LanguageCase{"french_of_france_first", "fr-FR,fr;q=0.9,en-US;q=0.8,en;q=0.7", true},
                      LanguageCase{"french_alone", "fr", true},
                      LanguageCase{"french_capitals", "FR-fr", false},
                      LanguageCase{"english_then_french", "en-US,fr;q=0.9", false},
                      LanguageCase{"not_text", "fr-\xc3\xa9", false},
                      LanguageCase{"absent", std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

// ---- the wait page's routes ----

TEST_F(DesktopSignIn, routes_without_a_pending_sign_in) {
  // `error` and `redirect` belong to a sign-in that was begun, so without one the object holds
  // just these two keys.
  EXPECT_EQ(window("GET", "/__zelto/sso-status").body, R"({"done":false,"pending":false})");
  // Reopening answers 204 whether or not there is something to open, so only the list of opened
  // URLs shows that nothing happened.
  auto reopen = window("POST", "/__zelto/sso-reopen", {}, "ignored");
  EXPECT_EQ(reopen.status, 204);
  EXPECT_TRUE(calls.opened_urls().empty());
  auto cancel = window("GET", "/__zelto/sso-cancel");
  EXPECT_EQ(cancel.status, 303);
  EXPECT_EQ(cancel.header("location"), "/login");
  auto inapp = window("GET", "/__zelto/sso-inapp");
  EXPECT_EQ(inapp.status, 303);
  EXPECT_EQ(inapp.header("location"), "/login");
  // Without a pending sign-in no provider is known, so the gateway goes straight to the login page
  // and asks the server nothing.
  EXPECT_EQ(count_requests(server, "GET", "/api/auth/login/github"), 0u);
}

TEST_F(DesktopSignIn, cancel_drops_the_sign_in_and_its_callback_fails) {
  const std::string url = begin();
  EXPECT_EQ(window("GET", "/__zelto/sso-cancel").header("location"), "/login");
  EXPECT_EQ(window("GET", "/__zelto/sso-status").body, R"({"done":false,"pending":false})");
  // The browser still holds the old start URL and can follow it, but the state it brings back no
  // longer belongs to any sign-in.
  EXPECT_EQ(testing::browser_open(url).body, failure_page());
  EXPECT_EQ(window("GET", "/__zelto/sso-inapp").header("location"), "/login");
}

// What the server answers when a waiting sign-in is moved from the browser into the window, and
// where the window must then be sent.
struct InAppCase {
  std::string name;
  Reply reply;
  std::string location;  // "{s}": the server's URL
};
void PrintTo(const InAppCase& c, std::ostream* os) { *os << c.name; }

class InApp : public DesktopSignIn, public ::testing::WithParamInterface<InAppCase> {};

TEST_P(InApp, follows_the_servers_url_or_falls_back) {
  // The redirect is stored decoded, as `/w/1?a=b`, and escaped again for the server, which gives
  // the `%2Fw%2F1%3Fa%3Db` checked below. The provider reaches the server as it was written,
  // `git%20hub`.
  begin("/api/auth/login/git%20hub?redirect=/w/1%3Fa%3Db");
  server.on("GET", "/api/auth/login/*", GetParam().reply);
  auto answer = window("GET", "/__zelto/sso-inapp");
  EXPECT_EQ(answer.status, 303);
  std::string expected = GetParam().location;
  if (expected.starts_with("{s}")) expected = server.url() + expected.substr(3);
  EXPECT_EQ(answer.header("location"), expected);
  // To sign in inside the window, it has to be able to leave for the provider's site. That is
  // allowed after a usable URL, and not when the window falls back to the login page.
  EXPECT_EQ(external_navigation_allowed(*proxy), !expected.starts_with("/login"));
  testing::RecordedRequest seen;
  ASSERT_TRUE(server.wait_for_request("GET", "/api/auth/login/git%20hub", std::chrono::seconds(10), &seen));
  EXPECT_EQ(seen.query, "redirect=%2Fw%2F1%3Fa%3Db");
  // The sign-in leaves the browser's flow whatever the server answered, so nothing is pending any
  // more.
  EXPECT_EQ(window("GET", "/__zelto/sso-status").body, R"({"done":false,"pending":false})");
}

// A usable answer is JSON whose `url` is non-empty ASCII text without line breaks; the status does
// not matter, as the row with 500 shows. A line break would end the Location header and let
// `Set-Cookie: a=b` stand as a header of its own. A relative URL is passed on as it is.
INSTANTIATE_TEST_SUITE_P(
    Answers, InApp,
    ::testing::Values(InAppCase{"url", Reply::json(R"({"url":"https://id.example/authorize?x=1"})"),
                                "https://id.example/authorize?x=1"},
                      InAppCase{"url_on_a_500", Reply::json(R"({"url":"https://id.example/a"})", 500),
                                "https://id.example/a"},
                      InAppCase{"relative_url", Reply::json(R"({"url":"/__provider/x"})"), "/__provider/x"},
                      InAppCase{"url_with_a_line_break", Reply::json(R"({"url":"https://id.example/\r\nSet-Cookie: a=b"})"),
                                "/login?error=provider_error"},
                      InAppCase{"url_not_ascii", Reply::json(R"({"url":"https://id.example/\u00e9"})"),
                                "/login?error=provider_error"},
                      InAppCase{"empty_url", Reply::json(R"({"url":""})"), "/login?error=provider_error"},
                      InAppCase{"url_not_text", Reply::json(R"({"url":5})"), "/login?error=provider_error"},
                      InAppCase{"not_json", Reply::html("<html></html>"), "/login?error=provider_error"},
                      InAppCase{"dropped", Reply::dropped(), "/login?error=provider_error"}),
    [](const auto& info) { return info.param.name; });

// ---- a whole sign-in ----

TEST_F(DesktopSignIn, browser_sign_in_end_to_end) {
  // Created before the sign-in begins, so the check at the end covers the log of the whole run.
  testing::LogCapture log;
  const std::string url = begin("/api/auth/login/github?redirect=/w/1");
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(status()["pending"], true);

  auto browser = testing::browser_open(url);  // start page → provider → gateway callback
  ASSERT_TRUE(browser.ok()) << browser.error;
  // The browser has to finish on the gateway's own callback address, which shows that the server
  // used the port it was given in the start URL.
  EXPECT_TRUE(browser.final_url.starts_with("http://127.0.0.1:" + std::to_string(proxy->port) + "/__zelto/sso?"))
      << browser.final_url;
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.body, pages::sso_result_html(false, true));
  EXPECT_EQ(calls.signed_in_count(), 1);
  EXPECT_EQ(status(), (json{{"done", true}, {"error", nullptr}, {"pending", false}, {"redirect", "/w/1"}}));

  auto starts = app.starts();
  auto exchanges = app.exchanges();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(starts[0].provider, "github");
  EXPECT_EQ(starts[0].port, std::to_string(proxy->port));
  // The code handed out at the start is the one exchanged, and further down the hash of the
  // verifier equals the challenge sent at the start. Together they tie the two requests to one
  // sign-in.
  EXPECT_EQ(exchanges[0].code, starts[0].code);
  EXPECT_EQ(exchanges[0].status, 200u);
  EXPECT_EQ(s256_challenge(exchanges[0].verifier), starts[0].challenge);
  // The verifier reached the server only in the exchange.
  for (const auto& r : server.requests()) {
    if (r.path == "/api/auth/desktop/exchange") continue;
    EXPECT_EQ(r.target.find(exchanges[0].verifier), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(exchanges[0].verifier), std::string::npos) << r.target;
  }

  // The session is in the jar, on disk, and sent with the window's next request.
  auto sessions = app.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(jar->cookie_header_for(server.url("/")).find(sessions[0]), std::string::npos);
  // Loads a new store apart from `jar`, so finding the session in it shows that it was saved and
  // is not only in memory.
  auto reloaded = load_cookie_store();
  ASSERT_TRUE(reloaded);
  EXPECT_NE(reloaded->cookie_header_for(server.url("/")).find(sessions[0]), std::string::npos);
  EXPECT_EQ(json_of(window("GET", "/api/auth/me"))["authenticated"], true);

  // Code, state and verifier are the secrets of this sign-in, so no log line may contain one of
  // them.
  for (const auto& line : log.lines()) {
    for (const std::string& secret : {starts[0].code, starts[0].state, exchanges[0].verifier}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(DesktopSignIn, a_newer_sign_in_replaces_the_older_one) {
  const std::string first = begin("/api/auth/login/github");
  const std::string second = begin("/api/auth/login/gitlab?redirect=/b");
  // Only one sign-in is held at a time. The second replaced the state of the first, so the older
  // page comes back to a failure, and that failure must leave the newer sign-in intact. The
  // redirect is then the newer one's `/b`, not the default `/` of the first.
  EXPECT_EQ(testing::browser_open(first).body, failure_page());
  EXPECT_EQ(testing::browser_open(second).body, pages::sso_result_html(false, true));
  EXPECT_EQ(status()["redirect"], "/b");
}

}  // namespace
}  // namespace zelto
