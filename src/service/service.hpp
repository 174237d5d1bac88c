#pragma once
// The background service's shared state: one per process, shared by the desktop shell, the poll
// loop, the realtime tasks and every mark-as-done request.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_keepalive.hpp"
#include "service/api_get.hpp"
#include "service/realtime.hpp"
#include "service/service_hooks.hpp"

namespace zelto {

struct Proxy;

// The service's sense of time. Tests replace it so that minutes of waiting take none.
struct ServiceClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The calendar time of a pass (its local date decides overdue and today).
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  // Every wait of the poll loop and the realtime back-off; ends with operation_aborted when
  // cancelled.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep = runtime::sleep_for;
};

// The limits of the service's own network use. Tests shorten the one under test and lengthen the
// others, so that a slow sanitizer run never meets a limit by chance.
struct ServiceLimits {
  std::chrono::milliseconds api_get = kApiGetLimit;  // each read of the server's API
  // A realtime connection: connecting and its handshakes; then keep-alive while it is open.
  std::chrono::milliseconds realtime_handshake = kRealtimeHandshakeLimit;
  KeepAlive realtime_keepalive{};
};

struct Service {
  std::shared_ptr<Proxy> proxy;
  ServiceHooks hooks;
  runtime::Notify wake;  // notify-one: a wake while the loop is busy ends its next wait
  Guarded<std::map<std::string, bool>> push_preferences;  // category → push wanted
  Guarded<bool> notifications_enabled;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_release_check;
  ServiceClock clock;
  ServiceLimits limits;  // set before the poll loop starts; read-only afterwards
};

// The record alone, without its poll loop (tests drive the parts one by one).
std::shared_ptr<Service> make_service(std::shared_ptr<Proxy> proxy, ServiceHooks hooks, bool notifications_enabled,
                                      ServiceClock clock = {});
// Builds the record and spawns the poll loop, which runs until the process ends.
std::shared_ptr<Service> start_service(std::shared_ptr<Proxy> proxy, ServiceHooks hooks, bool notifications_enabled,
                                       ServiceClock clock = {});

}  // namespace zelto
