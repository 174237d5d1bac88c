// Runs the gateway without a display and without a server, with its descriptor limit lowered to
// the first argument and a request head time-out of the second (milliseconds), until it is
// killed. Prints "ready {port} {token}" once it listens. The idle connection test starts it.
// HOME and the XDG directories come from the environment.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"

int main(int argc, char** argv) {
  using namespace zelto;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DESCRIPTOR_LIMIT HEAD_TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  ::setenv("NO_COLOR", "1", 1);  // the test reads the log lines
  log::init();
  StartOptions options;
  options.head_timeout = std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
  auto started = runtime::block_on(start_proxy(Config{}, std::make_shared<CookieJar>(), options));
  auto* proxy = std::get_if<std::shared_ptr<Proxy>>(&started);
  if (!proxy) return 1;
  std::printf("ready %u %s\n", unsigned((*proxy)->port), (*proxy)->token.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
