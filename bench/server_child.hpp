#pragma once
// The fake server in a child process, so that a benchmark's memory figures are the client's own.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace zelto::bench {

// Forks; the child sets up its server with `setup`, reports the port and then runs `serve`
// (or sleeps) until it is killed. Returns the port.
inline std::uint16_t start_server_child(pid_t& child, const std::function<void(testing::FakeServer&)>& setup,
                                        const std::function<void(testing::FakeServer&)>& serve = {}) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    testing::TempHome home;
    testing::FakeServer server({.idle_timeout = std::chrono::seconds(60)});
    setup(server);
    std::uint16_t port = server.port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(fds[1]);
    if (serve) serve(server);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(fds[0]);
  return port;
}

}  // namespace zelto::bench
