#pragma once
// A gateway in front of a fake Zelto server, with the desktop shell's hooks recording calls.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway_fixture.hpp"
#include "proxy/desktop_sso.hpp"
#include "support/fake_server.hpp"
#include "support/fake_zelto_app.hpp"

namespace zelto::testing {

// What the gateway asked of the desktop shell.
struct HookCalls {
  mutable std::mutex mutex;
  std::vector<std::string> opened;                          // open_url
  int signed_in = 0;                                        // signed_in
  std::vector<std::optional<std::string>> quick_add;        // quick_add_closed
  std::vector<std::pair<std::string, bool>> moodle;         // open_moodle

  // Hooks that record into `calls`; they keep it alive as long as the gateway does.
  static UiHooks recording(const std::shared_ptr<HookCalls>& calls) {
    UiHooks h;
    h.open_url = [calls](const std::string& url) {
      std::lock_guard l(calls->mutex);
      calls->opened.push_back(url);
    };
    h.signed_in = [calls] {
      std::lock_guard l(calls->mutex);
      ++calls->signed_in;
    };
    h.quick_add_closed = [calls](const std::optional<std::string>& title) {
      std::lock_guard l(calls->mutex);
      calls->quick_add.push_back(title);
    };
    h.sync_finished = [](std::uint64_t, std::uint64_t) {};
    h.open_moodle = [calls](const std::string& url, bool login) {
      std::lock_guard l(calls->mutex);
      calls->moodle.emplace_back(url, login);
    };
    return h;
  }
  std::vector<std::string> opened_urls() const { std::lock_guard l(mutex); return opened; }
  int signed_in_count() const { std::lock_guard l(mutex); return signed_in; }
  std::vector<std::optional<std::string>> quick_adds() const { std::lock_guard l(mutex); return quick_add; }
  std::vector<std::pair<std::string, bool>> moodles() const { std::lock_guard l(mutex); return moodle; }
};

// Shorter health-probe limits for the tests that wait them out; restored afterwards.
class ShortProbes {
 public:
  explicit ShortProbes(std::chrono::milliseconds limit) : saved_(probe_limits()) {
    probe_limits().sign_in = limit;
    probe_limits().setup = limit;
  }
  ~ShortProbes() { probe_limits() = saved_; }

 private:
  ProbeLimits saved_;
};

inline const std::string& test_ca_pem() {
  static const std::string pem = [] {
    std::ifstream in(test_ca_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return pem;
}

class RoutesFixture : public GatewayFixture {
 protected:
  // The probes of an https server wait for its handshake, slow under a sanitizer.
  RoutesFixture() : saved_limits_(probe_limits()) {
    probe_limits().sign_in = sanitizer_room(probe_limits().sign_in);
    probe_limits().setup = sanitizer_room(probe_limits().setup);
  }
  ~RoutesFixture() override { probe_limits() = saved_limits_; }

  // A gateway configured with `server_address` (none: no server), trusting the test CA.
  void start(std::optional<std::string> server_address, bool with_hooks = true) {
    Config config;
    config.server = std::move(server_address);
    proxy = start_gateway(config, jar, StartOptions{test_ca_pem()});
    ASSERT_TRUE(proxy);
    if (with_hooks) {
      ASSERT_TRUE(proxy->hooks.set(HookCalls::recording(recorded)));
    }
  }
  nlohmann::json json_of(const RawResponse& response) {
    auto value = nlohmann::json::parse(response.body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << response.body;
    return value;
  }
  std::size_t count_requests(FakeServer& s, std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.method == method && r.path == path;
    return n;
  }

  std::shared_ptr<HookCalls> recorded = std::make_shared<HookCalls>();
  HookCalls& calls = *recorded;

 private:
  ProbeLimits saved_limits_;
};

}  // namespace zelto::testing
