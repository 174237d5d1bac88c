// Load through the gateway against the same fake server reached directly, side by side:
//   small: 1 KB JSON GET, 16 connections, with wrk (requests/s, p50, p99)
//   large: one 1 GiB download (throughput, and the gateway's memory growth while it runs)
// The fake server runs in a child process, so the memory figures are the gateway's own.
//
//   build/bench_gateway_load [seconds per small run, default 5]

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "config/cookie_jar.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "server_child.hpp"
#include "support/fake_server.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace zelto;
constexpr std::uint64_t kLarge = 1ull << 30;

// The fake server in a child process; returns its port.
std::uint16_t start_server_child(pid_t& child) {
  return bench::start_server_child(child, [](zelto::testing::FakeServer& server) {
    server.on("GET", "/api/small", zelto::testing::Reply::json(std::string(R"({"pad":")") + std::string(1014, 'x') + "\"}"));
    auto large = zelto::testing::Reply::generated(kLarge);
    large.compress = false;  // a binary download, as a real server sends it
    large.chunk_size = 256 * 1024;
    server.on("GET", "/uploads/large.bin", large);
  });
}

struct WrkResult {
  double rps = 0, p50_ms = 0, p99_ms = 0;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

WrkResult run_wrk(const std::string& url, const std::string& cookie, int seconds) {
  std::string command = fmt::format("wrk -t4 -c16 -d{}s --latency {} '{}' 2>&1", seconds,
                                    cookie.empty() ? "" : "-H 'Cookie: " + cookie + "'", url);
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  ::pclose(out);
  WrkResult result;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) result.rps = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) result.p50_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(text, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) result.p99_ms = to_ms(std::stod(m[1]), m[2]);
  if (text.find("Non-2xx") != std::string::npos || result.rps == 0) std::fprintf(stderr, "%s\n", text.c_str());
  return result;
}

// Downloads `target` and drops the bytes; returns MB/s (0 on failure).
double download(std::uint16_t port, const std::string& target, const std::string& cookie) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", target,
                                    port, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(256 * 1024);
  std::string head;
  std::uint64_t body = 0;
  bool in_body = false;
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (in_body) {
      body += n;
      continue;
    }
    head.append(buffer.data(), n);
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      body = head.size() - end - 4;
      if (!head.starts_with("HTTP/1.1 200")) std::fprintf(stderr, "%s\n", head.substr(0, end).c_str());
    }
  }
  ::close(fd);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (body < kLarge) {
    std::fprintf(stderr, "download ended after %llu bytes\n", static_cast<unsigned long long>(body));
    return 0;
  }
  return body / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  pid_t child = 0;
  std::uint16_t server_port = start_server_child(child);

  zelto::testing::TempHome home;
  Config config;
  config.server = fmt::format("http://127.0.0.1:{}", server_port);
  auto started = runtime::block_on(start_proxy(config, std::make_shared<CookieJar>()));
  if (!std::holds_alternative<std::shared_ptr<Proxy>>(started)) {
    std::fprintf(stderr, "gateway did not start\n");
    ::kill(child, SIGTERM);
    return 1;
  }
  auto proxy = std::get<std::shared_ptr<Proxy>>(started);
  std::string cookie = "zelto_local=" + proxy->token;
  std::string direct = fmt::format("http://127.0.0.1:{}", server_port);
  std::string gateway = fmt::format("http://127.0.0.1:{}", proxy->port);

  auto small_direct = run_wrk(direct + "/api/small", "", seconds);
  auto small_gateway = run_wrk(gateway + "/api/small", cookie, seconds);

  double large_direct = download(server_port, "/uploads/large.bin", "");
  std::atomic<bool> running{true};
  std::uint64_t before = zelto::testing::resident_bytes(), peak = before;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, zelto::testing::resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  double large_gateway = download(proxy->port, "/uploads/large.bin", cookie);
  running = false;
  sampler.join();

  std::printf("%-34s %12s %12s %8s\n", "", "direct", "gateway", "ratio");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "1 KB JSON GET, 16 conn: req/s", small_direct.rps, small_gateway.rps,
              small_gateway.rps / small_direct.rps);
  std::printf("%-34s %12.3f %12.3f %8.2f\n", "  p50 latency (ms)", small_direct.p50_ms, small_gateway.p50_ms,
              small_gateway.p50_ms / small_direct.p50_ms);
  std::printf("%-34s %12.3f %12.3f %8.2f\n", "  p99 latency (ms)", small_direct.p99_ms, small_gateway.p99_ms,
              small_gateway.p99_ms / small_direct.p99_ms);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "1 GiB download: MB/s", large_direct, large_gateway,
              large_gateway / large_direct);
  std::printf("%-34s %12s %12.1f\n", "  gateway RSS growth (MiB)", "", (peak - before) / 1048576.0);
  std::printf("targets: small >= 0.5x, streaming >= 0.5x, RSS growth < 32 MiB\n");

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
