#pragma once
// One WebSocket per workspace to the server's realtime endpoint. It only listens: each JSON text
// message goes to handle_ws_message. A lost or refused connection is tried again after 2 s,
// doubling up to 120 s. Connecting and the handshakes have a time limit, and TCP keep-alive
// makes the system report an open connection whose peer vanished (the service's `limits`).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/url.hpp"

namespace zelto {

struct Service;

inline constexpr std::chrono::seconds kFirstReconnectDelay{2};
inline constexpr std::chrono::seconds kLongestReconnectDelay{120};
inline constexpr std::chrono::seconds kRealtimeHandshakeLimit{15};

// The wait after `delay`: twice as long, at most 120 s.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay);

// "{ws|wss}://{host}{:port}/api/ws?workspace_id={id}" of the configured server.
std::string realtime_address(const Url& server, const std::string& workspace_id);

// Connects, reads and reconnects until no server is configured; the poll loop aborts it sooner.
boost::asio::awaitable<void> realtime_loop(const std::string& workspace_id, Service& service);
// The body of a workspace's spawned task.
boost::asio::awaitable<void> realtime_task(std::string workspace_id, std::shared_ptr<Service> service);

}  // namespace zelto
