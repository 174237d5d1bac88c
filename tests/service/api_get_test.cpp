/*
 * Checks api_get against a fake HTTP server: which answers come back as JSON, which fall back to
 * the stored copy and which switch the gateway offline. The fixture starts the gateway before a
 * test body runs, and get blocks until the call has finished, so assertions after it see the final
 * state. The cache, the online flag and the server's request log are shared between the call and
 * the assertions.
 */
#include "service/api_get.hpp"

#include <gtest/gtest.h>

#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "service_fixture.hpp"

namespace zelto::testing {
namespace {

class ApiGet : public ServiceFixture {
 protected:
  void SetUp() override { start_gateway(); }
  std::optional<nlohmann::json> get(std::string_view path) { return runtime::block_on(api_get(*proxy, path)); }
  std::optional<std::string> cached(std::string_view path) {
    auto hit = read_cached(proxy->offline, path);
    return hit ? std::optional(hit->body) : std::nullopt;
  }
};

TEST_F(ApiGet, goes_to_the_origin_root_with_the_gateway_user_agent_and_caches_2xx) {
  // The address carries a path, yet the target below is /api/workspaces alone: the path is
  // dropped, not prefixed.
  proxy->config.write()->server = server.url("/some/path");
  server.on("GET", "/api/workspaces", Reply::json(R"({"workspaces":[]})"));
  auto answer = get("/api/workspaces");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["workspaces"], nlohmann::json::array());
  const auto request = server.requests().back();
  EXPECT_EQ(request.target, "/api/workspaces");
  EXPECT_EQ(request.header("User-Agent"), "Zelto-Desktop/" ZELTO_VERSION);
  EXPECT_EQ(cached("/api/workspaces"), R"({"workspaces":[]})");
}

TEST_F(ApiGet, an_unreachable_answer_goes_offline_and_reads_the_cache) {
  write_cached(proxy->offline, "/api/auth/me", "application/json", R"({"authenticated":true})");
  server.on("GET", "/api/auth/me", Reply::status_only(503));
  auto answer = get("/api/auth/me");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["authenticated"], true);
  EXPECT_FALSE(proxy->offline.online);
  // Empties the log so that the zero count below covers just the two offline calls.
  server.clear_requests();
  EXPECT_FALSE(get("/api/workspaces"));  // offline, nothing cached, no request
  EXPECT_TRUE(get("/api/auth/me"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiGet, a_stopped_server_goes_offline_and_fails_without_cache) {
  server.stop();
  EXPECT_FALSE(get("/api/auth/me"));
  EXPECT_FALSE(proxy->offline.online);
}

TEST_F(ApiGet, other_statuses_fail_even_with_a_cached_answer) {
  write_cached(proxy->offline, "/api/auth/me", "application/json", R"({"authenticated":true})");
  // Unlike 503, a 401 is an answer from a reachable server, so the cached copy must not hide it.
  server.on("GET", "/api/auth/me", Reply::status_only(401));
  EXPECT_FALSE(get("/api/auth/me"));
  EXPECT_TRUE(proxy->offline.online);
}

TEST_F(ApiGet, an_empty_2xx_body_is_cached_and_fails) {
  server.on("GET", "/api/auth/me", Reply::text(""));
  EXPECT_FALSE(get("/api/auth/me"));
  EXPECT_EQ(cached("/api/auth/me"), "");
  // Offline, the stored empty text is found but is not JSON, so it fails as well.
  set_online(proxy->offline, false);
  EXPECT_FALSE(get("/api/auth/me"));
}

TEST(ApiGetWithoutServer, fails_at_once) {
  TempHome home;
  auto result = runtime::block_on(start_proxy(Config{}, std::make_shared<CookieJar>()));
  auto proxy = std::get<std::shared_ptr<Proxy>>(result);
  EXPECT_FALSE(runtime::block_on(api_get(*proxy, "/api/auth/me")));
}

}  // namespace
}  // namespace zelto::testing
