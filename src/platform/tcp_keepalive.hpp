#pragma once
// TCP keep-alive, so that the system reports a connection whose peer vanished without a reset
// (suspend and resume, a change of network) instead of keeping it open for good.

#include <chrono>
#include <optional>
#include <string>

namespace zelto {

struct KeepAlive {
  std::chrono::seconds idle{60};      // silence before the first probe
  std::chrono::seconds interval{10};  // between probes
  int count = 3;                      // unanswered probes that break the connection
  bool operator==(const KeepAlive&) const = default;
};

// Turns keep-alive on for the TCP socket `fd`; the system's error text when it cannot.
std::optional<std::string> set_keepalive(int fd, const KeepAlive& keepalive);

}  // namespace zelto
