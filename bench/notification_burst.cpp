// Bursts of realtime notifications through the running service and the desktop notifier: the
// fake server (a child process) sends 5,000 NOTIFICATION messages in 5 s on the realtime
// connection; a notification server double on a private bus takes 10 ms over each Notify and
// never closes what it shows, until it closes them all at the end of the burst. Then the double
// forgets its record of the calls and malloc gives back what it keeps free, and the next burst
// starts. Prints the process's threads, descriptors, bus connections and resident memory when
// idle, at the peak, once every notification reached the double, after it closed them and after
// the trim; fails when one of a burst's notifications is missing after two minutes or the figures
// do not come back.
//
// What a burst leaves behind is the memory retained after the trim, against the idle figure
// after a trim: a leak of ours adds to it with every burst, where the allocator's high-water
// marks are reached once.
//
// The double and the bus connection that counts connections live in this process too: both are
// there before the idle figures are taken, and the double's record of each call (a few hundred
// bytes) is in the figures until it forgets them.
//
//   build/bench_notification_burst [messages, default 5000] [seconds, default 5] [bursts, default 2]

#include <gio/gio.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/cookie_jar.hpp"
#include "notifications/notifications.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "server_child.hpp"
#include "service/service.hpp"
#include "support/fake_server.hpp"
#include "support/notification_server.hpp"
#include "support/private_bus.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace zelto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Connections on the bus whose peer is this process, asked of the bus daemon.
std::size_t bus_connections(GDBusConnection* bus) {
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!names) return 0;
  std::size_t n = 0;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!pid) continue;
    guint32 value = 0;
    g_variant_get(pid, "(u)", &value);
    if (value == guint32(::getpid())) ++n;
    g_variant_unref(pid);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return n;
}

struct Sample {
  double rss_mib;
  std::size_t threads, fds, connections;
};

double rss_mib() { return double(zelto::testing::resident_bytes()) / (1 << 20); }

// What malloc has handed out and not had back, in every arena: memory in use, where the RSS
// also counts free memory that malloc keeps.
double allocated_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1 << 20);
}

Sample sample(GDBusConnection* bus) {
  return {rss_mib(), entries("/proc/self/task"), entries("/proc/self/fd"), bus_connections(bus)};
}

void print(const char* when, const Sample& s) {
  std::printf("%-28s RSS %7.2f MiB, %4zu threads, %5zu fds, %4zu bus connections\n", when, s.rss_mib, s.threads,
              s.fds, s.connections);
  if (std::getenv("BENCH_THREAD_NAMES")) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::FILE* f = std::fopen((it->path() / "comm").c_str(), "r");
      char name[64] = {};
      if (f && std::fgets(name, sizeof name, f)) std::printf("  %s", name);
      if (f) std::fclose(f);
    }
  }
}

void serve_user(zelto::testing::FakeServer& server) {
  using zelto::testing::Reply;
  server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":true,"user":{"id":"u1"}})"));
  server.on("GET", "/api/user/notifications", Reply::json(R"({"events":[]})"));
  server.on("GET", "/api/workspaces", Reply::json(R"({"workspaces":[{"id":"A","name":"Alpha"}]})"));
  server.on("GET", "/api/notifications", Reply::json("[]"));
  server.on("GET", "/api/workspaces/*", Reply::json(R"({"tasks":[]})"));
  server.on("GET", "/api/releases", Reply::json(R"({"latest":{"desktop":{"version":"0.0.1"}}})"));
  server.on_websocket("/api/ws");
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int bursts = argc > 3 ? std::atoi(argv[3]) : 2;
  // The child sends a burst each time this pipe says go, on the realtime connection it has by then.
  int go[2];
  if (::pipe(go) != 0) return 2;
  pid_t child = 0;
  const std::uint16_t port =
      bench::start_server_child(child, serve_user, [&](zelto::testing::FakeServer& server) {
        ::close(go[1]);
        // One burst for each byte that comes; the tasks are numbered on across the bursts.
        char byte = 0;
        for (int task = 0; ::read(go[0], &byte, 1) == 1;) {
          while (server.websockets().empty()) std::this_thread::sleep_for(10ms);
          auto socket = server.websockets().front();
          const int batches = seconds * 100;  // one every 10 ms
          for (int i = 0, sent = 0; i < batches; ++i) {
            for (const int until = messages * (i + 1) / batches; sent < until; ++sent, ++task)
              socket->send_text(fmt::format(
                  R"({{"type":"NOTIFICATION","notification":{{"kind":"assigned","target":"task:{0}","actor_name":"R&D <b>bot</b>","data":{{"title":"<a href=\"http://evil.example/\">Task {0}</a>","board_id":"7"}}}}}})",
                  task));
            std::this_thread::sleep_for(10ms);
          }
        }
      });
  ::close(go[0]);

  // Ended by hand before the process exits, so that no bus daemon or directory is left behind.
  auto home = std::make_unique<zelto::testing::TempHome>();
  auto bus = std::make_unique<zelto::testing::PrivateBus>(*home);
  auto server = std::make_unique<zelto::testing::NotificationServer>(
      *bus, zelto::testing::NotificationServerOptions{.capabilities = {"actions", "body", "body-markup"},
                                                      .notify_time = 10ms});
  auto& double_server = *server;
  GDBusConnection* counting = bus->connect();

  Config config;
  config.server = fmt::format("http://127.0.0.1:{}", port);
  auto started = runtime::block_on(start_proxy(config, std::make_shared<CookieJar>()));
  auto proxy = std::get<std::shared_ptr<Proxy>>(started);
  std::atomic<std::uint64_t> handed{0};
  ServiceHooks hooks{
      .publish_tray = [](TrayState) {},
      .notify =
          [&](NotificationRequest request) {
            ++handed;
            notify_with_actions({}, std::move(request));
          },
      .main_window_focused = [] { return false; },
  };
  auto service = start_service(proxy, hooks, true);
  std::this_thread::sleep_for(2s);  // signed in, realtime connected, the first pass done
  const Sample idle = sample(counting);
  print("idle", idle);
  ::malloc_trim(0);
  const double idle_trimmed = rss_mib(), idle_allocated = allocated_mib();
  std::printf("%-28s RSS %7.2f MiB, %7.2f MiB allocated\n", "idle after malloc_trim", idle_trimmed, idle_allocated);

  bool ok = true;
  double retained = idle_trimmed, kept = idle_allocated;
  for (int burst = 1; burst <= bursts; ++burst) {
    std::printf("\nburst %d of %d\n", burst, bursts);
    const std::uint64_t handed_before = handed.load();
    const auto start = std::chrono::steady_clock::now();
    if (::write(go[1], "g", 1) != 1) return 2;
    Sample peak = idle;
    while (double_server.call_count() < std::size_t(messages) && std::chrono::steady_clock::now() - start < 120s) {
      std::this_thread::sleep_for(100ms);
      const Sample now{rss_mib(), entries("/proc/self/task"), entries("/proc/self/fd"), 0};
      peak = {std::max(peak.rss_mib, now.rss_mib), std::max(peak.threads, now.threads), std::max(peak.fds, now.fds),
              0};
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t reached = double_server.call_count();
    const Sample shown = sample(counting);
    std::printf("%llu handed to the notifier, %zu of %d reached the server in %.1f s\n",
                (unsigned long long)(handed.load() - handed_before), reached, messages, took);
    std::printf("%-28s RSS %7.2f MiB, %4zu threads, %5zu fds\n", "peak during the burst", peak.rss_mib,
                peak.threads, peak.fds);
    print("all shown, none answered", shown);
    double_server.close_all();
    std::this_thread::sleep_for(1s);
    const Sample closed = sample(counting);
    print("after the server closed all", closed);

    const bool burst_ok = reached == std::size_t(messages) && peak.threads <= idle.threads + 8 &&
                          peak.fds <= idle.fds + 8 && shown.threads <= idle.threads + 8 &&
                          shown.fds <= idle.fds + 8 && closed.rss_mib - idle.rss_mib < 16.0;
    ok = ok && burst_ok;
    std::printf("%s: RSS growth %.2f MiB after the burst, %.2f MiB once closed\n",
                burst_ok ? "within targets" : "MISSED", shown.rss_mib - idle.rss_mib, closed.rss_mib - idle.rss_mib);
    const double closed_allocated = allocated_mib();
    double_server.forget();
    const double forgotten = allocated_mib();
    std::printf("%-28s     %7.2f MiB allocated, %.2f MiB of them the double's records\n", "", closed_allocated,
                closed_allocated - forgotten);
    // Without the double's records, what of that is free memory that malloc keeps rather than
    // memory still in use.
    ::malloc_trim(0);
    const double trimmed = rss_mib(), allocated = allocated_mib();
    std::printf("%-28s RSS %7.2f MiB: %.2f MiB retained, %+.2f MiB on the burst before\n",
                "forgotten, after malloc_trim", trimmed, trimmed - idle_trimmed, trimmed - retained);
    std::printf("%-28s     %7.2f MiB: %.2f MiB more than idle, %+.2f MiB on the burst before\n", "allocated",
                allocated, allocated - idle_allocated, allocated - kept);
    retained = trimmed;
    kept = allocated;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::fflush(stdout);
  g_object_unref(counting);
  server.reset();
  bus.reset();
  home.reset();
  std::_Exit(ok ? 0 : 1);
}
