#pragma once
// The service's long-running task: a pass over the server's state every minute (sooner when woken),
// the realtime connections of the listed workspaces, the tray's state and the release check.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zelto {

struct Service;

inline constexpr std::chrono::seconds kSignedOutRetry{30};  // after a failed /api/auth/me
inline constexpr std::chrono::seconds kPollInterval{60};
inline constexpr std::chrono::milliseconds kAfterWake{800};  // lets a burst of events settle

// Waits `duration` or until the service's wake is signalled; true when the wake ended it.
boost::asio::awaitable<bool> wait_sleep_or_wake(Service& service, std::chrono::steady_clock::duration duration);

// Runs until the process ends (or its task is cancelled).
boost::asio::awaitable<void> poll_loop(std::shared_ptr<Service> service);

}  // namespace zelto
