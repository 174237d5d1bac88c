#pragma once
// The offline mode's shared state: the cache root of the configured server, the outbox of
// changes waiting for replay, the changes the server refused, and the online/syncing flags.
//
// Lock order: `dir` before `outbox` wherever both are held. `refused` is never held together
// with another lock. No lock is held across a network wait.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offline/cache_writes.hpp"
#include "platform/guarded.hpp"

namespace zelto {

// One queued change, replayed later with its own method, path and body.
struct Queued {
  std::string method;                  // "POST", "PUT", "DELETE"
  std::string path;                    // sent as is after the server's origin, query included
  std::optional<nlohmann::json> body;  // absent for changes without one
  std::string label;                   // what the change did, for the user; may be empty

  // In memory only. `seq` tells an entry apart from a later one with the same content, so a
  // replay pass removes only what it sent; `in_flight` marks the entry a pass has taken and not
  // finished, which nothing may merge into. Both are set by the outbox functions.
  std::uint64_t seq = 0;
  bool in_flight = false;

  // The saved content; the in-memory marks do not count.
  bool same_change(const Queued& other) const {
    return method == other.method && path == other.path && body == other.body && label == other.label;
  }
};

// A change the server refused during replay.
struct RefusedChange {
  std::string label;  // never empty
  std::uint16_t status = 0;
  bool operator==(const RefusedChange&) const = default;
};

struct OfflineState {
  Guarded<std::optional<std::filesystem::path>> dir;  // absent while no server is configured
  Guarded<std::vector<Queued>> outbox;                // oldest first
  Guarded<std::vector<RefusedChange>> refused;        // oldest first
  std::atomic<bool> online{true};                     // written only through set_online
  std::atomic<bool> syncing{false};                   // a replay pass is running
  // The cache's writes, queued ones among them.
  std::shared_ptr<CacheWrites> writes = std::make_shared<CacheWrites>();
};

}  // namespace zelto
