// The background service through a simulated 8-hour day against the fake server: a pass every
// simulated minute, a few realtime messages on each workspace's connection every minute, time
// compressed so that a minute lasts `--minute-ms` (default 50 ms). After a warm-up hour the
// process's resident memory, threads, descriptors and sockets must stay flat. The fake server
// runs in a child process, so the figures are the service's own.
//
//   build/bench_service_soak [minute-ms, default 50]

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "config/cookie_jar.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "service/service.hpp"
#include "support/fake_server.hpp"
#include "server_child.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace zelto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kMinutes = 8 * 60;
constexpr int kWarmUpMinutes = 60;

const char* kMessages[] = {
    R"({"type":"NOTIFICATION","notification":{"kind":"assigned","target":"task:42","actor_name":"Alice","data":{"title":"Report","board_id":"7"}}})",
    R"({"type":"TASK_UPDATED","task":{"id":"42"}})",
    R"({"type":"NOTIFICATION","notification":{"kind":"mail","target":"mail:a","data":{"count":3}}})",
};

// The routes of a signed-in user with two workspaces.
void serve_day(zelto::testing::FakeServer& server) {
  using zelto::testing::Reply;
  server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":true,"user":{"id":"u1"}})"));
  server.on("GET", "/api/user/notifications", Reply::json(R"({"events":[{"event":"task_due","push":false}]})"));
  server.on("GET", "/api/workspaces",
            Reply::json(R"({"workspaces":[{"id":"A","name":"Alpha"},{"id":"B","name":"Beta"}]})"));
  server.on("GET", "/api/notifications", Reply::json(R"([{"read_at":null},{"read_at":"2024-01-01T00:00:00Z"},{}])"));
  server.on("GET", "/api/workspaces/*", Reply::json(R"({"tasks":[
      {"id":"1","title":"Old","due_date":"2020-01-01T10:00:00Z","board_id":"b","board_name":"Board"},
      {"id":"2","title":"Later","due_date":"2999-01-01T10:00:00Z","board_id":"b","board_name":"Board"},
      ["3","None",null,"b","Board"]]})"));
  server.on("GET", "/api/releases", Reply::json(R"({"latest":{"desktop":{"version":"0.8.0"}}})"));
  server.on_websocket("/api/ws");
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::size_t sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::read_symlink(it->path(), ec).string().starts_with("socket:")) ++n;
  return n;
}

struct Sample {
  double rss_mib;
  std::size_t threads, fds, sockets;
};

Sample sample() {
  return {double(zelto::testing::resident_bytes()) / (1 << 20), entries("/proc/self/task"), entries("/proc/self/fd"),
          sockets()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto minute = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 50);
  pid_t child = 0;
  // Every simulated minute the server sends the messages on each open realtime connection.
  const std::uint16_t port = bench::start_server_child(child, serve_day, [minute](zelto::testing::FakeServer& server) {
    for (;;) {
      std::this_thread::sleep_for(minute);
      for (auto& socket : server.websockets())
        if (!socket->ended())
          for (const char* message : kMessages) socket->send_text(message);
    }
  });
  zelto::testing::TempHome home;

  Config config;
  config.server = fmt::format("http://127.0.0.1:{}", port);
  auto started = runtime::block_on(start_proxy(config, std::make_shared<CookieJar>()));
  auto proxy = std::get<std::shared_ptr<Proxy>>(started);

  // A simulated minute lasts `minute`; the steady clock runs at the same pace for the release check.
  const auto start = std::chrono::steady_clock::now();
  const double scale = 60'000.0 / double(minute.count());
  ServiceClock clock;
  clock.now = [start, scale] {
    auto real = std::chrono::steady_clock::now() - start;
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * scale);
  };
  clock.sleep = [scale](std::chrono::steady_clock::duration d) {
    return runtime::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / scale));
  };
  std::atomic<std::uint64_t> passes{0}, notices{0};
  ServiceHooks hooks{
      .publish_tray = [&](TrayState) { ++passes; },
      .notify = [&](NotificationRequest) { ++notices; },
      .main_window_focused = [] { return false; },
  };
  auto service = start_service(proxy, hooks, true, clock);

  Sample warm{};
  for (int m = 1; m <= kMinutes; ++m) {
    std::this_thread::sleep_for(minute);
    if (m == kWarmUpMinutes) warm = sample();
  }
  const Sample end = sample();
  std::printf("simulated %d min in %.1f s; %llu passes published, %llu notifications\n", kMinutes,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              (unsigned long long)passes.load(), (unsigned long long)notices.load());
  std::printf("after warm-up: RSS %.2f MiB, %zu threads, %zu fds, %zu sockets\n", warm.rss_mib, warm.threads,
              warm.fds, warm.sockets);
  std::printf("at the end:    RSS %.2f MiB, %zu threads, %zu fds, %zu sockets\n", end.rss_mib, end.threads, end.fds,
              end.sockets);
  const bool flat = end.rss_mib - warm.rss_mib < 2.0 && end.threads <= warm.threads && end.fds <= warm.fds &&
                    end.sockets <= warm.sockets;
  std::printf("%s: RSS growth %.2f MiB\n", flat ? "flat" : "GROWING", end.rss_mib - warm.rss_mib);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::fflush(stdout);
  std::_Exit(flat ? 0 : 1);
}
