// The gateway's own routes under "/__zelto/", over real sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "config/session_store.hpp"
#include "offline/cache_store.hpp"
#include "routes_support.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::FakeServerOptions;
using testing::Reply;

class LocalRoutes : public testing::RoutesFixture {
 protected:
  // The gateway starts with the fake server as its stored origin, so tests can tell a route
  // answered locally from one that was passed on.
  void SetUp() override { start(server.url()); }
  FakeServer server;
  testing::FakeZeltoApp app{server};
};

struct RouteCase {
  // The name becomes part of the gtest test name, which allows only letters, digits and
  // underscores and must be unique within the suite. The same holds for the other case types
  // below.
  std::string name;
  std::string method;
  std::string target;
  unsigned status;
};
// gtest finds this overload by argument lookup and prints the name in its messages instead of the
// fields or raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteChoice : public LocalRoutes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteChoice, is_made_by_the_exact_method_and_sub_path) {
  const auto& c = GetParam();
  auto answer = window(c.method, c.target);
  EXPECT_EQ(answer.status, c.status);
  // An unknown route gets a bare 404: no page, no type and no redirect, for instance to the setup
  // page.
  if (c.status == 404) {
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.header("content-type"));
    EXPECT_FALSE(answer.header("location"));
  }
}

// The sub-path is compared letter by letter, so a closing slash or a capital is a miss, and a
// wrong method gives 404, not 405. HEAD is not treated as GET. The query is cut off before the
// comparison, so "/__zelto/status?x=1" still finds the status route.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteChoice,
    ::testing::Values(RouteCase{"setup_page", "GET", "/__zelto/setup", 200},
                      RouteCase{"setup_with_closing_slash", "GET", "/__zelto/setup/", 404},
                      RouteCase{"capital_letter", "GET", "/__zelto/Status", 404},
                      RouteCase{"head_on_status", "HEAD", "/__zelto/status", 404},
                      RouteCase{"put_on_status", "PUT", "/__zelto/status", 404},
                      RouteCase{"post_on_a_get_route", "POST", "/__zelto/status", 404},
                      RouteCase{"get_on_a_post_route", "GET", "/__zelto/net/dismiss", 404},
                      RouteCase{"empty_sub_path", "GET", "/__zelto/", 404},
                      RouteCase{"unknown", "GET", "/__zelto/nothing", 404},
                      RouteCase{"get_on_latex", "GET", "/__zelto/latex/compile", 404},
                      RouteCase{"query_plays_no_part", "GET", "/__zelto/status?x=1", 200},
                      RouteCase{"quick_add_with_title", "GET", "/__zelto/quick-add?title=Milk", 200},
                      RouteCase{"wait_page", "GET", "/__zelto/sso-wait", 200},
                      RouteCase{"net", "GET", "/__zelto/net", 200},
                      RouteCase{"net_dismiss", "POST", "/__zelto/net/dismiss", 204}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocalRoutes, pages_are_html_that_is_not_stored) {
  for (const char* target : {"/__zelto/setup", "/__zelto/sso-wait", "/__zelto/quick-add"}) {
    auto answer = window("GET", target);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << target;
  }
  // The pages come from the gateway itself: showing them must not cause a request to the server,
  // which may not even be chosen yet.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(LocalRoutes, local_routes_need_the_local_cookie) {
  // Host is correct here and the cookie is the part left out, so the 403 can be put down to the
  // cookie.
  auto answer = request("GET", "/__zelto/status", {{"Host", host()}});
  EXPECT_EQ(answer.status, 403);
}

TEST_F(LocalRoutes, status_names_the_stored_origin_with_a_closing_slash) {
  auto answer = window("GET", "/__zelto/status");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // The body is compared as text, so key order and the absence of spaces count, and the version
  // must be changed here together with the program's. The closing slash is added by the route;
  // `server.url()` has none.
  EXPECT_EQ(answer.body, R"({"server":")" + server.url() + R"(/","version":"0.7.1"})");
}

TEST_F(LocalRoutes, net_reports_the_offline_state) {
  auto value = json_of(window("GET", "/__zelto/net"));
  ASSERT_TRUE(value.is_object());
  for (const char* key : {"online", "syncing", "pending", "failed"}) EXPECT_TRUE(value.contains(key)) << key;
  EXPECT_EQ(value["online"], true);
}

class NoServerRoutes : public testing::RoutesFixture {
 protected:
  void SetUp() override { start(std::nullopt); }
};
// Without hooks the gateway has no shell to call, so the Moodle and quick-add routes must cope
// with their absence.
class NoHooksRoutes : public testing::RoutesFixture {
 protected:
  void SetUp() override { start(std::nullopt, /*with_hooks=*/false); }
};

TEST_F(NoServerRoutes, status_has_a_null_server_and_setup_is_still_served) {
  auto status = window("GET", "/__zelto/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"server":null,"version":"0.7.1"})");
  EXPECT_EQ(window("GET", "/__zelto/setup").status, 200);
}

// ---- choosing the server ----

struct SetupCase {
  std::string name;
  std::string body;  // "{P}": the plain server's port, "{T}": the TLS server's
  unsigned status;
  std::string answer;  // "{P}", "{T}" as above; "" with status 400: empty body
  std::string stored;  // origin in the configuration afterwards; "" = unchanged
  // True when at least one of the two fake servers is expected to receive a request.
  bool probed = true;
  std::size_t pad_to = 0;  // spaces added after the body to make it this long
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

// Both targets answer the health probe well, so a refusal comes from the address or the body. The
// starting origin on port 9 is neither target, which makes an unwanted change of the stored origin
// visible.
class Setup : public testing::RoutesFixture, public ::testing::WithParamInterface<SetupCase> {
 protected:
  void SetUp() override {
    target.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
    tls_target.on("GET", "/api/health", Reply::json(R"({"status":"ok"})"));
    start(std::string("http://127.0.0.1:9"));
  }
  std::string fill(std::string text) const {
    for (auto [mark, port] : {std::pair{"{P}", target.port()}, std::pair{"{T}", tls_target.port()}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, 3, std::to_string(port));
      }
    }
    return text;
  }
  FakeServer target;
  FakeServer tls_target{FakeServerOptions{.tls = true}};
};

TEST_P(Setup, normalises_probes_and_stores_the_origin) {
  const auto& c = GetParam();
  // A session cookie is put in first so that both outcomes show: success must remove it, and a
  // refusal must leave it in place.
  jar->store(target.url("/"), {"sid=old; Path=/"});
  std::string body = fill(c.body);
  // Padding comes after the ports are filled in, as their digits count towards the length. JSON
  // allows spaces after the value, so the padded body still parses.
  if (body.size() < c.pad_to) body.append(c.pad_to - body.size(), ' ');
  auto answer = window("POST", "/__zelto/setup", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, fill(c.answer));
  const std::string stored = c.stored.empty() ? "http://127.0.0.1:9" : fill(c.stored);
  // This is the configuration the running gateway uses; on success the saved one is loaded as
  // well, so the choice also holds after a restart.
  EXPECT_EQ(proxy->config.read()->server, stored);
  if (c.status == 200) {
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(load_config().server, stored);
    // The cookie belongs to the plain server, yet it must also go when the TLS server is chosen.
    EXPECT_EQ(jar->cookie_header_for(target.url("/")), "");  // the session is cleared
  } else {
    EXPECT_NE(jar->cookie_header_for(target.url("/")), "");  // nothing changed
  }
  // The comparison with zero is made on the sum of both counts, so an expected false demands that
  // neither target was contacted.
  EXPECT_EQ(target.request_count() + tls_target.request_count() > 0, c.probed);
}

// Path, query and fragment are dropped, scheme and host are lowered, and an address without a
// scheme becomes https. The blanks around the address, a no-break space and a tab among them, are
// trimmed. A body of 65,536 bytes is accepted; one byte more gives a 400 with an empty body,
// unlike the `invalid_url` answer to an unusable address. For `nothing_listening` a probe is
// tried, but neither fake server sees it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Setup,
    ::testing::Values(
        SetupCase{"http_with_port_path_and_query", R"({"server":"http://127.0.0.1:{P}/app/x?y=1#z"})", 200,
                  R"({"server":"http://127.0.0.1:{P}"})", "http://127.0.0.1:{P}"},
        SetupCase{"spaces_no_scheme_three_closing_slashes", "{\"server\":\"\\u00a0 127.0.0.1:{T}/// \\t\"}", 200,
                  R"({"server":"https://127.0.0.1:{T}"})", "https://127.0.0.1:{T}"},
        SetupCase{"upper_case_scheme_and_host", R"({"server":"HTTP://LOCALHOST:{P}"})", 200,
                  R"({"server":"http://localhost:{P}"})", "http://localhost:{P}"},
        SetupCase{"ftp", R"({"server":"ftp://127.0.0.1:{P}"})", 400, R"({"error":"invalid_url"})", "", false},
        SetupCase{"empty_server", R"({"server":""})", 400, R"({"error":"invalid_url"})", "", false},
        SetupCase{"number_server", R"({"server":5})", 400, R"({"error":"invalid_url"})", "", false},
        SetupCase{"no_json", "server=x", 400, R"({"error":"invalid_url"})", "", false},
        SetupCase{"array", R"(["http://127.0.0.1:{P}"])", 400, R"({"error":"invalid_url"})", "", false},
        SetupCase{"body_at_the_limit", R"({"server":"http://127.0.0.1:{P}"})", 200,
                  R"({"server":"http://127.0.0.1:{P}"})", "http://127.0.0.1:{P}", true, 65'536},
        SetupCase{"body_one_byte_over", R"({"server":"http://127.0.0.1:{P}"})", 400, "", "", false, 65'537},
        SetupCase{"nothing_listening", R"({"server":"http://127.0.0.1:9"})", 400, R"({"error":"unreachable"})",
                  "", false}),
    [](const auto& info) { return info.param.name; });

struct HealthCase {
  std::string name;
  Reply reply;
  std::string error;  // "" = success
  bool slow = false;  // waits out a shortened probe limit
};
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class SetupHealth : public testing::RoutesFixture, public ::testing::WithParamInterface<HealthCase> {
 protected:
  void SetUp() override { start(std::nullopt); }
  FakeServer target;
};

TEST_P(SetupHealth, only_a_status_ok_object_is_a_zelto_server) {
  // The shortened limit is set before the request and lasts until the end of the test. Other cases
  // keep the normal limits, so a loaded machine does not turn a good answer into a time-out.
  std::optional<testing::ShortProbes> limits;
  if (GetParam().slow) limits.emplace(std::chrono::milliseconds(1500));
  target.on("GET", "/api/health", GetParam().reply);
  auto answer = window("POST", "/__zelto/setup", {}, R"({"server":")" + target.url() + "\"}");
  if (GetParam().error.empty()) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(proxy->config.read()->server, target.url());
  } else {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":")" + GetParam().error + "\"}");
    EXPECT_FALSE(proxy->config.read()->server);
    // The configuration file need not exist after a refusal. If it does, it must hold no server;
    // the existence check comes first so that a missing file is not loaded.
    EXPECT_FALSE(std::filesystem::exists(config_path()) && load_config().server);
  }
}

// The pause falls between the two pieces, so the headers arrive in time and the body does not.
// That is the difference from `headers_too_late`, and the reason this case ends in `not_zelto` and
// not in `unreachable`.
Reply slow_body() {
  Reply reply = Reply::json("");
  reply.chunks = {R"({"status":)", R"("ok"})"};
  reply.delay_between_chunks = std::chrono::seconds(20);
  reply.compress = false;
  return reply;
}

// The body decides, not the status: a 500 that carries the right object is accepted, while "OK" in
// capitals, the boolean true or a bare string is not. `unreachable` stands for a probe that got no
// response headers, as with a dropped connection. The slow cases wait 20 seconds against a limit
// of 1.5.
INSTANTIATE_TEST_SUITE_P(
    Answers, SetupHealth,
    ::testing::Values(HealthCase{"status_500_with_ok", Reply::json(R"({"status":"ok"})", 500), ""},
                      HealthCase{"chunked", [] {
                                   Reply r = Reply::json(R"({"status":"ok","version":"1"})");
                                   // The split falls inside the object, so neither piece is valid
                                   // JSON alone and the probe has to join them before parsing.
                                   r.chunks = {R"({"status":)", R"("ok"})"};
                                   return r;
                                 }(), ""},
                      HealthCase{"capital_ok", Reply::json(R"({"status":"OK"})"), "not_zelto"},
                      HealthCase{"html", Reply::html("<html><body>ok</body></html>"), "not_zelto"},
                      HealthCase{"json_string", Reply::json(R"("ok")"), "not_zelto"},
                      HealthCase{"status_true", Reply::json(R"({"status":true})"), "not_zelto"},
                      HealthCase{"dropped", Reply::dropped(), "unreachable"},
                      HealthCase{"headers_too_late", Reply::json(R"({"status":"ok"})").delay(std::chrono::seconds(20)),
                                 "unreachable", true},
                      HealthCase{"body_too_late", slow_body(), "not_zelto", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocalRoutes, choosing_the_same_server_again_still_clears_the_session) {
  jar->store(server.url("/"), {"zelto_session=abc; Path=/"});
  // The cookie is saved to disk first, so the reload below shows that the stored session was
  // cleared too and not just the jar in memory.
  save_cookie_store(*jar);
  auto answer = window("POST", "/__zelto/setup", {}, R"({"server":")" + server.url() + "\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(jar->cookie_header_for(server.url("/")), "");
  auto reloaded = load_cookie_store();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->cookie_header_for(server.url("/")), "");
}

TEST_F(LocalRoutes, choosing_another_server_switches_the_offline_store_to_its_directory) {
  FakeServer other;
  testing::FakeZeltoApp other_app(other);
  // The directory is checked beforehand so that the later comparison proves a switch. The guard
  // returned by `lock()` is a temporary that ends with the statement, so it is not held while the
  // gateway handles the request.
  ASSERT_EQ(*proxy->offline.dir.lock(), cache_root_for(*Url::parse(server.url())));
  auto answer = window("POST", "/__zelto/setup", {}, R"({"server":")" + other.url() + "\"}");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(*proxy->offline.dir.lock(), cache_root_for(*Url::parse(other.url())));
}

// ---- the Moodle window ----

struct MoodleCase {
  std::string name;
  std::string body;
  unsigned status;
  std::string url;  // given to the hook; "" = not called
  bool login = false;
};
void PrintTo(const MoodleCase& c, std::ostream* os) { *os << c.name; }

class MoodleOpen : public LocalRoutes, public ::testing::WithParamInterface<MoodleCase> {};

TEST_P(MoodleOpen, hands_a_normalised_web_address_to_the_shell) {
  const auto& c = GetParam();
  auto answer = window("POST", "/__zelto/moodle/open", {{"Content-Type", "application/json"}}, c.body);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, "");
  auto moodles = calls.moodles();
  // An empty `url` in the case stands for a refusal, and then the hook must not have been called
  // at all, not even with the raw address.
  if (c.url.empty()) {
    EXPECT_TRUE(moodles.empty());
  } else {
    ASSERT_EQ(moodles.size(), 1u);
    EXPECT_EQ(moodles[0].first, c.url);
    EXPECT_EQ(moodles[0].second, c.login);
  }
}

// Only a JSON true counts as login; the text "true" and the number 1 are taken as false without
// refusing the request. The address must be http or https with a host. In `over_the_limit` the
// spaces alone make up 16,384 bytes, so the 27 bytes of JSON push the body past the limit. The
// `javascript` case needs its own raw string delimiter, as its text contains a closing parenthesis
// followed by a quote.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MoodleOpen,
    ::testing::Values(
        MoodleCase{"upper_case_and_login_text", R"({"url":"HTTPS://Moodle.Example.ORG","login":"true"})", 204,
                   "https://moodle.example.org/", false},
        MoodleCase{"login_true", R"({"url":"http://m.example/course?id=3","login":true})", 204,
                   "http://m.example/course?id=3", true},
        MoodleCase{"login_one", R"({"url":"http://m.example/","login":1})", 204, "http://m.example/", false},
        MoodleCase{"javascript", R"x({"url":"javascript:alert(1)","login":true})x", 400, ""},
        MoodleCase{"file", R"({"url":"file:///etc/passwd"})", 400, ""},
        MoodleCase{"no_host", R"({"url":"http:foo"})", 400, ""},
        MoodleCase{"url_not_text", R"({"url":["http://m.example/"]})", 400, ""},
        MoodleCase{"no_body", "", 400, ""},
        MoodleCase{"over_the_limit", R"({"url":"http://m.example/"})" + std::string(16'384, ' '), 400, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(NoHooksRoutes, moodle_open_answers_400) {
  // The address is a valid one, so the 400 comes from the missing hook.
  auto answer = window("POST", "/__zelto/moodle/open", {}, R"({"url":"https://m.example/"})");
  EXPECT_EQ(answer.status, 400);
}

// ---- the end of the quick-add window ----

struct QuickAddCase {
  std::string name;
  std::string route;
  std::string body;
  // Three outcomes are kept apart: a title, an empty text when the window was done without a
  // usable title, and no value when it was merely closed.
  std::optional<std::string> title;
};
void PrintTo(const QuickAddCase& c, std::ostream* os) { *os << c.name; }

class QuickAddEnd : public LocalRoutes, public ::testing::WithParamInterface<QuickAddCase> {};

TEST_P(QuickAddEnd, reports_the_created_title_or_none) {
  const auto& c = GetParam();
  auto answer = window("POST", "/__zelto/quick-add/" + c.route, {}, c.body);
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
  auto reported = calls.quick_adds();
  // Exactly one report is expected even for an unusable body, so the shell always learns that the
  // window has finished.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], c.title);
}

const std::string kTitleAtLimit = [] {
  std::string body = R"({"title":"Buy milk"})";
  // The JSON takes 20 bytes and 16,364 spaces fill it up to exactly 16,384. One more space, as in
  // `done_over_the_limit`, loses the title but still gives a 204.
  return body + std::string(16'384 - body.size(), ' ');
}();

INSTANTIATE_TEST_SUITE_P(
    Bodies, QuickAddEnd,
    ::testing::Values(QuickAddCase{"done_with_title", "done", R"({"title":"Buy milk"})", "Buy milk"},
                      QuickAddCase{"done_not_json", "done", "Buy milk", ""},
                      QuickAddCase{"done_title_not_text", "done", R"({"title":5})", ""},
                      QuickAddCase{"done_no_body", "done", "", ""},
                      QuickAddCase{"done_at_the_limit", "done", kTitleAtLimit, "Buy milk"},
                      QuickAddCase{"done_over_the_limit", "done", kTitleAtLimit + " ", ""},
                      QuickAddCase{"close_with_title", "close", R"({"title":"Buy milk"})", std::nullopt},
                      QuickAddCase{"close_no_body", "close", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(NoHooksRoutes, quick_add_answers_204_without_effect) {
  // Unlike the Moodle route, a missing hook is no error here, so the page gets the same answer as
  // with a shell.
  EXPECT_EQ(window("POST", "/__zelto/quick-add/done", {}, R"({"title":"x"})").status, 204);
  EXPECT_EQ(window("POST", "/__zelto/quick-add/close").status, 204);
}

}  // namespace
}  // namespace zelto
