// The cookie store against a real HTTP server: what one sets comes back on the next request,
// and again after the session files carried it across a restart.
#include <gtest/gtest.h>

#include "config/session_store.hpp"
#include "support/curl_client.hpp"
#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

using testing::CurlRequest;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempHome;

// Returns one entry per Set-Cookie header in the order received. They must stay separate, because
// a comma inside an Expires date makes joined values ambiguous. Header names are compared without
// regard to case, and the length check turns the comparison of 10 characters into one of the whole
// name.
std::vector<std::string> set_cookies_of(const testing::CurlResponse& response) {
  std::vector<std::string> values;
  for (const auto& h : response.headers)
    if (h.name.size() == 10 && strncasecmp(h.name.c_str(), "set-cookie", 10) == 0) values.push_back(h.value);
  return values;
}

class ServerCookies : public ::testing::Test {
 protected:
  TempHome home;
  FakeServer server;
  const SessionKey key = SessionKey(32, 0x5a);

  // Makes one round trip as a browser would: sends what the jar holds for the URL, then stores
  // what the response sets. A failed ASSERT leaves only this function, not the calling test.
  void answer(CookieJar& jar, const std::string& method, const std::string& path) {
    CurlRequest request;
    request.method = method;
    request.url = server.url(path);
    if (auto cookie = jar.cookie_header_for(request.url); !cookie.empty()) request.headers.push_back({"Cookie", cookie});
    auto response = testing::curl_request(request);
    ASSERT_TRUE(response.ok()) << response.error;
    jar.store(request.url, set_cookies_of(response));
  }
  // The Cookie header the server received on its last request, "" when none.
  std::string last_cookie() {
    auto requests = server.requests();
    return requests.empty() ? "" : requests.back().header("cookie").value_or("");
  }
};

TEST_F(ServerCookies, cookies_come_back_on_the_next_request_and_after_a_restart) {
  // tls_only and evil appear in none of the headers expected below: the first is Secure, the
  // second names a domain foreign to the server.
  server.on("POST", "/api/auth/login",
            Reply::json("{}")
                .cookie({.name = "sid", .value = "abc123", .expires = "Wed, 21 Oct 2037 07:28:00 GMT",
                         .max_age = 3600, .path = "/", .http_only = true, .same_site = "Lax"})
                .cookie({.name = "pref", .value = "dark", .path = "/api"})
                .cookie({.name = "tls_only", .value = "1", .secure = true})
                .cookie({.name = "wide", .value = "1", .domain = "127.0.0.1", .path = "/"})
                .cookie({.name = "here", .value = "1"})  // default path /api/auth
                .cookie({.name = "evil", .value = "1", .domain = "example.org"}));
  server.on("GET", "*", Reply::json("{}"));
  server.on("POST", "/api/auth/logout", Reply::json("{}").cookie({.name = "sid", .value = "", .max_age = 0, .path = "/"}));

  CookieJar jar;
  answer(jar, "POST", "/api/auth/login");
  answer(jar, "GET", "/api/me");
  // pref comes first because /api is longer than /; sid and wide share a path and keep the order
  // in which they were set.
  EXPECT_EQ(last_cookie(), "pref=dark; sid=abc123; wide=1");
  answer(jar, "GET", "/");
  EXPECT_EQ(last_cookie(), "sid=abc123; wide=1");
  answer(jar, "GET", "/api/auth/me");
  EXPECT_EQ(last_cookie(), "here=1; pref=dark; sid=abc123; wide=1");

  // pref and wide have no expiry, yet they must come back from the file just like sid.
  save_cookie_store(jar, &key);
  auto restarted = load_cookie_store(&key);
  answer(*restarted, "GET", "/api/boards/1");
  EXPECT_EQ(last_cookie(), "pref=dark; sid=abc123; wide=1");

  // The reply sets sid again with max_age 0 and the same path, which deletes the stored one.
  answer(*restarted, "POST", "/api/auth/logout");
  answer(*restarted, "GET", "/api/me");
  EXPECT_EQ(last_cookie(), "pref=dark; wide=1");
}

}  // namespace
}  // namespace zelto
