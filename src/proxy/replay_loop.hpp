#pragma once
// The replay loop: watches for the server to come back while the gateway is offline, then sends
// the outbox in order, each change with its own method, path and body. The only code that switches
// the gateway back online.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/url.hpp"

namespace zelto {

struct Proxy;
struct Queued;

struct ReplayOptions {
  // The wait before each cycle; false ends the loop. Tests step the loop with their own.
  std::function<boost::asio::awaitable<bool>()> wait_cycle;  // default: 5 s, forever
  std::chrono::milliseconds probe_limit{4000};   // GET /api/health
  std::chrono::milliseconds task_limit{15000};   // the toggle check's GET of the task
  std::chrono::milliseconds send_limit{30000};   // each replayed change
};

// Spawned once by start_proxy; runs until the process ends.
boost::asio::awaitable<void> sync_outbox_loop(std::shared_ptr<Proxy> proxy, ReplayOptions options = {});

// One cycle after the wait: the health probe while offline, then a pass when online with
// changes queued. Nothing without a server.
boost::asio::awaitable<void> sync_cycle(Proxy& proxy, const ReplayOptions& options);

// How one replayed change ended.
enum class ReplayOutcome { done, refused, stop };
ReplayOutcome classify_replay_status(unsigned status);

// "404 Not Found"; "499 <unknown status code>" for a code without a standard phrase.
std::string status_line(unsigned status);

}  // namespace zelto
