#pragma once
// A running gateway on a fake Zelto server, a service whose waits the test steps through, and
// hooks that record what the service hands the shell.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "service/poll_loop.hpp"
#include "service/service.hpp"
#include "support/fake_server.hpp"
#include "support/sanitizer_room.hpp"
#include "support/temp_home.hpp"

namespace zelto::testing {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Every wait of the service blocks until the test has seen it and lets it end, so minutes of
// waiting take none and the test knows which wait the service is in.
class SteppedClock {
 public:
  using Filter = std::function<bool(Duration)>;

  // The clock to give the service; `now` moves only with advance().
  ServiceClock clock() {
    ServiceClock c;
    c.now = [state = state_] { return state->now(); };
    c.wall = [state = state_] { return state->wall(); };
    c.sleep = [state = state_](Duration duration) -> boost::asio::awaitable<void> {
      auto gate = std::make_shared<runtime::Notify>();
      {
        std::lock_guard lock(state->mutex);
        state->sleeps.push_back({duration, gate, false});
      }
      state->changed.notify_all();
      co_await gate->wait();
    };
    return c;
  }

  // The duration of the next wait that `wanted` accepts, once the service is in it.
  std::optional<Duration> next(Filter wanted, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(state_->mutex);
    std::optional<Duration> found;
    state_->changed.wait_for(lock, timeout, [&] {
      for (auto& sleep : state_->sleeps)
        if (!sleep.seen && wanted(sleep.duration)) {
          sleep.seen = true;
          found = sleep.duration;
          last_ = sleep.gate;
          return true;
        }
      return false;
    });
    return found;
  }
  // Ends the wait that next() returned last.
  void release() {
    if (last_) last_->notify_one();
  }
  // next(), then release().
  std::optional<Duration> step(Filter wanted) {
    auto duration = next(std::move(wanted));
    release();
    return duration;
  }
  // Waits that `wanted` accepts and that nobody has looked at yet.
  std::size_t unseen(const Filter& wanted) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (auto& sleep : state_->sleeps) n += !sleep.seen && wanted(sleep.duration);
    return n;
  }

  void advance(Duration by) {
    std::lock_guard lock(state_->mutex);
    state_->offset += by;
  }
  void set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(state_->mutex);
    state_->wall_time = wall;
  }

 private:
  struct Sleep {
    Duration duration;
    std::shared_ptr<runtime::Notify> gate;
    bool seen;
  };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Sleep> sleeps;
    Duration offset{};
    std::optional<std::chrono::system_clock::time_point> wall_time;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point now() {
      std::lock_guard lock(mutex);
      return start + offset;
    }
    std::chrono::system_clock::time_point wall() {
      std::lock_guard lock(mutex);
      return wall_time ? *wall_time : std::chrono::system_clock::now();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<runtime::Notify> last_;
};

// The poll loop's waits (a realtime back-off never lasts 30 s, 60 s or 0.8 s).
inline bool poll_wait(Duration d) { return d == 30s || d == 60s || d == 800ms; }
inline bool any_wait(Duration) { return true; }

// What the service handed the shell, safe to fill from any thread.
struct HookRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TrayState> published;
  std::vector<NotificationRequest> notified;
  std::atomic<bool> focused{false};

  template <typename T>
  bool wait_count(const std::vector<T>& list, std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return list.size() >= count; });
  }
  std::vector<TrayState> states() {
    std::lock_guard lock(mutex);
    return published;
  }
  std::vector<NotificationRequest> notifications() {
    std::lock_guard lock(mutex);
    return notified;
  }
};

inline ServiceHooks recording_hooks(const std::shared_ptr<HookRecord>& record) {
  return {
      .publish_tray =
          [record](TrayState state) {
            std::lock_guard lock(record->mutex);
            record->published.push_back(std::move(state));
            record->changed.notify_all();
          },
      .notify =
          [record](NotificationRequest request) {
            std::lock_guard lock(record->mutex);
            record->notified.push_back(std::move(request));
            record->changed.notify_all();
          },
      .main_window_focused = [record] { return record->focused.load(); },
  };
}

class ServiceFixture : public ::testing::Test {
 protected:
  ~ServiceFixture() override { stop_loop(); }

  // Starts the gateway, configured with the fake server unless `with_server` is false.
  void start_gateway(bool with_server = true) {
    Config config;
    if (with_server) config.server = server.url();
    StartOptions options;
    options.connect_timeout = sanitizer_room(options.connect_timeout);
    auto result = runtime::block_on(start_proxy(config, jar, options));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Proxy>>(result));
    proxy = std::get<std::shared_ptr<Proxy>>(result);
    service = make_service(proxy, recording_hooks(record), true, stepped.clock());
    service->limits = roomy_limits();
  }
  // Limits no test meets by chance, however slow the run; a test of a limit sets its own.
  static ServiceLimits roomy_limits() {
    ServiceLimits limits;
    limits.api_get = 120s;
    limits.realtime_handshake = 120s;
    return limits;
  }
  void start_loop() {
    loop = runtime::spawn(poll_loop(service));
    loop_started_ = true;
  }
  void stop_loop() {
    if (!loop_started_) return;
    loop.cancel();
    for (int i = 0; i < 500 && !loop.done(); ++i) std::this_thread::sleep_for(10ms);
    loop_started_ = false;
  }

  // Signed in, with these workspaces; every other read answers empty.
  void serve_signed_in(const std::string& workspaces_json) {
    server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":true,"user":{"id":"u1"}})"));
    server.on("GET", "/api/user/notifications", Reply::json(R"({"events":[]})"));
    server.on("GET", "/api/workspaces", Reply::json(R"({"workspaces":)" + workspaces_json + "}"));
    server.on("GET", "/api/notifications", Reply::json("[]"));
    server.on("GET", "/api/workspaces/*", Reply::json(R"({"tasks":[]})"));
    server.on("GET", "/api/releases", Reply::json(R"({"latest":{"desktop":{"version":"0.7.1"}}})"));
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path == path;
    return n;
  }

  TempHome home;
  FakeServer server;
  std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<HookRecord> record = std::make_shared<HookRecord>();
  SteppedClock stepped;
  std::shared_ptr<Service> service;
  runtime::Task loop;
  bool loop_started_ = false;
};

}  // namespace zelto::testing
