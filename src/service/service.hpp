#pragma once
// The background service's shared state: one per process, shared by the desktop shell, the
// poll loop, the realtime tasks and every mark-as-done request.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/runtime.hpp"
#include "service/service_hooks.hpp"

namespace zelto {

struct Proxy;

struct Service {
  std::shared_ptr<Proxy> proxy;
  ServiceHooks hooks;
  runtime::Notify wake;  // notify-one: a wake while the loop is busy ends its next wait
  Guarded<std::map<std::string, bool>> push_preferences;  // category → push wanted
  Guarded<bool> notifications_enabled;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_release_check;
};

// Builds the record and spawns the poll loop, which runs until the process ends.
std::shared_ptr<Service> start_service(std::shared_ptr<Proxy> proxy, ServiceHooks hooks, bool notifications_enabled);

}  // namespace zelto
