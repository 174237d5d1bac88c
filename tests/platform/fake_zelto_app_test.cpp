// The fake Zelto server's sign-in side, driven the way the client and the system browser
// will drive it.

#include "support/fake_zelto_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace zelto::testing {
namespace {

// The three values one sign-in needs. The verifier stays with the client while the challenge, its
// SHA-256 in base64url, travels in the start URL; the exchange later proves ownership by showing
// the verifier. Fixed seeds give the same values on every run. The order of the members matters:
// challenge is computed from verifier, which must be initialised first.
struct Pkce {
  std::string verifier = crypto::base64url(crypto::sha256("verifier seed"));
  std::string challenge = crypto::base64url(crypto::sha256(verifier));
  std::string state = crypto::base64url(crypto::sha256("state seed"));
};

// The Zelto server, and a second server standing where the gateway's loopback port is.
class FakeZeltoAppTest : public ::testing::Test {
 protected:
  FakeZeltoAppTest() { gateway.on("GET", "/__zelto/sso", Reply::html("<p>signed in</p>")); }

  // The values go into the query without escaping, which base64url permits since it leaves out +
  // and /. The port is the gateway's own, so that the redirect after sign-in lands on the second
  // server.
  std::string start_url(const Pkce& p, const std::string& provider = "google") {
    return zelto.url("/api/auth/desktop/start?provider=" + provider +
                     "&port=" + std::to_string(gateway.port()) + "&state=" + p.state +
                     "&challenge=" + p.challenge);
  }

  // Hands back the answer whatever its status, so that refusals can be checked as well as
  // successes.
  CurlResponse exchange(const std::string& code, const std::string& verifier) {
    CurlRequest request;
    request.method = "POST";
    request.url = zelto.url("/api/auth/desktop/exchange");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"code", code}, {"verifier", verifier}}.dump();
    return curl_request(request);
  }

  // Declared ahead of app, which is built from it and is destroyed before it.
  FakeServer zelto;
  FakeZeltoApp app{zelto};
  FakeServer gateway;
};

TEST_F(FakeZeltoAppTest, health_announces_desktop_sign_in_as_scripted) {
  auto health = nlohmann::json::parse(curl_get(zelto.url("/api/health")).body);
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["desktop_sso"], true);
  // Takes effect on a running server: the next health request already shows it.
  app.set_desktop_sso(false);
  health = nlohmann::json::parse(curl_get(zelto.url("/api/health")).body);
  EXPECT_EQ(health["desktop_sso"], false);
}

TEST_F(FakeZeltoAppTest, browser_reaches_the_loopback_callback_and_the_verifier_buys_a_session) {
  Pkce pkce;
  auto landed = browser_open(start_url(pkce));
  ASSERT_TRUE(landed.ok()) << landed.error;
  EXPECT_EQ(landed.body, "<p>signed in</p>");

  RecordedRequest callback;
  ASSERT_TRUE(gateway.wait_for_request("GET", "/__zelto/sso", 10s, &callback));
  auto code = query_param(callback.target, "code");
  ASSERT_TRUE(code);
  EXPECT_EQ(query_param(callback.target, "state"), pkce.state);
  ASSERT_EQ(app.starts().size(), 1u);
  EXPECT_EQ(app.starts()[0].provider, "google");
  EXPECT_EQ(app.starts()[0].challenge, pkce.challenge);

  auto signed_in = exchange(*code, pkce.verifier);
  EXPECT_EQ(signed_in.status, 200);
  auto cookie = signed_in.header("Set-Cookie");
  ASSERT_TRUE(cookie);
  EXPECT_NE(cookie->find("zelto_session="), std::string::npos);
  EXPECT_NE(cookie->find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie->find("SameSite=Lax"), std::string::npos);

  // The code works once.
  EXPECT_EQ(exchange(*code, pkce.verifier).status, 401);

  CurlRequest me;
  me.url = zelto.url("/api/auth/me");
  // A browser sends back just the name and value, so the attributes from the first semicolon on
  // are cut off before the cookie is returned.
  me.headers = {{"Cookie", cookie->substr(0, cookie->find(';'))}};
  auto who = nlohmann::json::parse(curl_request(me).body);
  EXPECT_EQ(who["authenticated"], true);
  EXPECT_EQ(who["user"]["id"], "u1");
  // The same address without the cookie still answers with JSON, and says that nobody is signed
  // in.
  EXPECT_EQ(nlohmann::json::parse(curl_get(zelto.url("/api/auth/me")).body)["authenticated"],
            false);
}

TEST_F(FakeZeltoAppTest, a_wrong_verifier_or_a_forced_failure_is_refused) {
  Pkce pkce;
  ASSERT_TRUE(browser_open(start_url(pkce)).ok());
  auto code = app.starts().at(0).code;
  auto refused = exchange(code, "not-the-verifier");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.header("Set-Cookie"));

  // Neither the wrong verifier nor the forced 500 uses up the code: once 0 lifts the forced
  // status, the same code still buys a session.
  app.force_exchange_status(500);
  EXPECT_EQ(exchange(code, pkce.verifier).status, 500);
  app.force_exchange_status(0);
  EXPECT_EQ(exchange(code, pkce.verifier).status, 200);
  auto exchanges = app.exchanges();
  // Refused and forced exchanges are recorded too, in order: the wrong verifier, the 500, the 200.
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].verifier, "not-the-verifier");
  EXPECT_EQ(exchanges[2].status, 200u);
}

TEST_F(FakeZeltoAppTest, provider_sign_in_answers_the_provider_page_url) {
  auto answer = nlohmann::json::parse(curl_get(zelto.url("/api/auth/login/github?redirect=/")).body);
  EXPECT_EQ(answer["url"], zelto.url("/__provider/github"));
}

TEST_F(FakeZeltoAppTest, a_start_without_challenge_is_refused) {
  // Provider, port and state are present, which leaves the challenge as the one parameter of
  // start_url that is missing.
  EXPECT_EQ(curl_get(zelto.url("/api/auth/desktop/start?provider=x&port=1&state=s")).status, 400);
}

}  // namespace
}  // namespace zelto::testing
