// Request heads as a page (or anything else on this machine) sends them to the gateway: the
// real gateway on 127.0.0.1, its HTTP parser, admission, local routes, forwarding, the offline
// cache and the outbox. "$P" in the input stands for the gateway's port and "$T" for its
// token, so that inputs also get past the admission checks.
//
// The server and every proxy are a bound port that listens to nothing: whatever the input
// asks for, nothing leaves this machine and every exchange with a server fails at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "support.hpp"

using namespace zelto;

namespace {

std::shared_ptr<Proxy> gateway;

// A TCP port on 127.0.0.1 that refuses every connection while the process runs.
std::uint16_t dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ZELTO_FUZZ_CHECK(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  return ntohs(address.sin_port);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A connect that libFuzzer's own timer signal cut short goes on in the kernel: it is waited
// for, not counted a failure. A socket with a time-out is never restarted after a signal.
bool connect_to(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd one{fd, POLLOUT, 0};
  while (::poll(&one, 1, -1) < 0)
    if (errno != EINTR) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Sends the bytes, ends the sending side and reads until the gateway closes.
void exchange(const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ZELTO_FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(gateway->port);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ZELTO_FUZZ_CHECK(connect_to(fd, address));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the gateway may close early, on a bad head
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The gateway ends every exchange once the request side is closed. A wait that runs out
    // is left to libFuzzer's own time limit: on a loaded machine 10 s alone prove nothing.
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::private_home();
  std::string nowhere = "http://127.0.0.1:" + std::to_string(dead_port());
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::setenv(name, nowhere.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  Config config;
  config.server = nowhere;
  StartOptions options;
  options.replay.wait_cycle = []() -> boost::asio::awaitable<bool> { co_return false; };
  auto started = runtime::block_on(start_proxy(config, std::make_shared<CookieJar>(), std::move(options)));
  ZELTO_FUZZ_CHECK(std::holds_alternative<std::shared_ptr<Proxy>>(started));
  gateway = std::get<std::shared_ptr<Proxy>>(started);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes = replace_all(std::move(bytes), "$P", std::to_string(gateway->port));
  bytes = replace_all(std::move(bytes), "$T", gateway->token);
  exchange(bytes);

  // Each input starts from the same gateway: online, nothing cached or queued.
  wipe_offline_data(gateway->offline);
  set_online(gateway->offline, true);
  return 0;
}
