// Runs the gateway without a display against the server given as the only argument, with a
// replay cycle of 20 ms, until it is killed. The replay kill test starts and SIGKILLs it.
// HOME and the XDG directories come from the environment.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "proxy/replay_loop.hpp"

int main(int argc, char** argv) {
  using namespace zelto;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SERVER_URL\n", argv[0]);
    return 2;
  }
  log::init();
  Config config = load_config();
  config.server = argv[1];
  StartOptions options;
  options.replay.wait_cycle = []() -> boost::asio::awaitable<bool> {
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    co_return true;
  };
  auto started = runtime::block_on(start_proxy(config, std::make_shared<CookieJar>(), options));
  if (!std::holds_alternative<std::shared_ptr<Proxy>>(started)) return 1;
  for (;;) ::pause();
}
