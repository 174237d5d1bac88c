/*
 * Turns on keep-alive probes for a caller's socket with four setsockopt calls, reporting the first
 * that fails.
 */
#include "platform/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace zelto {

std::optional<std::string> set_keepalive(int fd, const KeepAlive& keepalive) {
  const int on = 1;
  const int idle = static_cast<int>(keepalive.idle.count());
  const int interval = static_cast<int>(keepalive.interval.count());
  // With the defaults a silent peer is given up after about 60 + 3 × 10 = 90 seconds.
  const bool set = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                   ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                   ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                   ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive.count, sizeof keepalive.count) == 0;
  if (set) return std::nullopt;
  // The && chain stopped at the failing call, so errno is still its own; options set before it
  // stay set.
  return "keep-alive: " + std::system_category().message(errno);
}

}  // namespace zelto
