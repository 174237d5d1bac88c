// The gateway side by side with its real peer: a private nginx serves the bodies, and in one
// run the same load goes to it directly, through the gateway, and through a second nginx set
// up as a reverse proxy (upstream block with keep-alive, HTTP/1.1):
//   small: a 1 KB JSON GET that is not cached, one that is, and a 23 KB board, at 16 and 64
//          connections, with wrk (requests/s, p50, p99)
//   large: one 1 GiB download (throughput, and the gateway's memory growth while it runs)
// Every round measures every route, in an order turned by one each round, so that a busy
// moment of the machine does not fall on one route only. The figures are the medians of the
// rounds; the ratios are to direct, taken within each round. After the run the offline
// cache must hold what the gateway promises: the benchmark fails when it does not.
//
//   build/bench_gateway_load [seconds per wrk run, default 5] [rounds, default 3] [small | download | case]
// "small" leaves out the downloads (for counting the instructions of small requests), "download"
// the small cases; any other word keeps only the small cases whose name starts with it (for
// profiling one of them).

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/cookie_jar.hpp"
#include "offline/cache_store.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "peers/nginx.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"
#include "peers/wrk.hpp"

namespace {

using namespace zelto;
namespace fs = std::filesystem;

constexpr std::uint64_t kLarge = 1ull << 30;
constexpr int kNginxWorkers = 2;  // as in the comparison the gateway is held to

struct Route {
  std::string name;
  std::uint16_t port;
  std::string cookie;
};

// What this process (the gateway's threads; wrk runs apart) has used so far.
bench::Usage own_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

struct Case {
  std::string name, path;
  int connections;
};

std::string small_json() { return std::string(R"({"pad":")") + std::string(1014, 'x') + "\"}"; }

// A board as the server sends one: columns of tasks, about 23 KB.
std::string board_json() {
  nlohmann::ordered_json board = {{"id", "1"}, {"title", "Release 0.7"}, {"columns", nlohmann::json::array()}};
  for (int n = 0; board.dump().size() < 23 * 1024; ++n) {
    if (n % 12 == 0) board["columns"].push_back({{"id", fmt::format("c{}", n / 12)}, {"tasks", nlohmann::json::array()}});
    board["columns"].back()["tasks"].push_back({{"id", fmt::format("t{}", n)},
                                                {"title", fmt::format("Task number {} of the release", n)},
                                                {"description", "Check the changes and write the notes."},
                                                {"due", "2026-12-24"},
                                                {"done", n % 3 == 0},
                                                {"labels", {"release", "docs"}}});
  }
  return board.dump();
}

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The CPU time so far of the CPUs this process may run on (all of the run shares them), in
// clock ticks: all of it, and what the hypervisor gave to others while this virtual machine
// wanted to run ("steal"): on a shared host, a run with a share of it is not a run of the same
// machine. The CPUs left out stay idle and would only water the share down. Where idle virtual
// CPUs halt, a woken one waits for the host and that wait counts as steal too: a load that
// sleeps and wakes often sees far more of it than one that only computes.
struct CpuTicks {
  unsigned long long total = 0, steal = 0;
};
CpuTicks cpu_ticks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_SET(0, &allowed);
  std::ifstream in("/proc/stat");
  CpuTicks ticks;
  for (std::string line; std::getline(in, line) && line.starts_with("cpu");) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
      continue;  // the first line is the sum of all
    std::istringstream fields(line.substr(line.find(' ')));
    unsigned long long value;
    for (int field = 0; field < 8 && fields >> value; ++field) {
      ticks.total += value;
      if (field == 7) ticks.steal += value;
    }
  }
  return ticks;
}

// The share of that CPU time the host took between two readings, in percent.
double stolen_percent(const CpuTicks& start, const CpuTicks& end) {
  return end.total > start.total
             ? 100.0 * static_cast<double>(end.steal - start.steal) / static_cast<double>(end.total - start.total)
             : 0;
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

// The peak growth of this process's memory while `work` runs.
template <typename Work>
double resident_growth_mib(Work work) {
  std::atomic<bool> running{true};
  std::uint64_t before = zelto::testing::resident_bytes(), peak = before;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, zelto::testing::resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  running = false;
  sampler.join();
  return (peak - before) / 1048576.0;
}

// The cache after the run: each cacheable answer stored under its key with its content type
// and bytes, its .meta the three members in order; the other answer not stored at all.
bool cache_as_prescribed(const OfflineState& offline, const std::vector<std::pair<std::string, std::string>>& stored) {
  bool ok = true;
  auto expect = [&](bool holds, const std::string& what) {
    if (!holds) std::printf("cache check failed: %s\n", what.c_str());
    ok = ok && holds;
  };
  for (const auto& [key, body] : stored) {
    auto hit = read_cached(offline, key);
    expect(hit && hit->content_type == "application/json" && hit->body == body, key + " stored whole");
    auto meta = files::read_file(cache_paths(offline, key)->meta).value_or("");
    std::regex shape(R"re(\{"content_type":"application/json","key":"([^"]*)","stored_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"\})re");
    std::smatch m;
    expect(std::regex_match(meta, m, shape) && m[1] == key, key + ".meta: " + meta);
  }
  expect(!read_cached(offline, "/collab/small"), "/collab/small not stored");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 && std::string_view(argv[3]) != "small" ? argv[3] : "";
  bool downloads_too = argc <= 3 || only == "download";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
  zelto::testing::TempHome home;
  log::init();

  bench::Nginx upstream(kNginxWorkers);
  const std::string small = small_json(), board = board_json();
  put_file(upstream.www() / "collab" / "small", small);
  put_file(upstream.www() / "api" / "small", small);
  put_file(upstream.www() / "api" / "boards" / "1", board);
  put_file(upstream.www() / "uploads" / "large.bin", "");
  fs::resize_file(upstream.www() / "uploads" / "large.bin", kLarge);  // sparse: the disk is not the subject
  if (!upstream.serve_files()) return 1;
  bench::Nginx nginx_proxy(kNginxWorkers);
  if (!nginx_proxy.proxy_to(upstream.port())) return 1;

  Config config;
  config.server = fmt::format("http://127.0.0.1:{}", upstream.port());
  auto jar = std::make_shared<CookieJar>();
  // A signed-in user: the server's session cookie goes out with every forwarded request.
  jar->store(*config.server + "/", {"zelto_session=" + std::string(43, 's') + "; Path=/; HttpOnly; SameSite=Lax"});
  auto started = runtime::block_on(start_proxy(config, jar));
  if (!std::holds_alternative<std::shared_ptr<Proxy>>(started)) {
    std::fprintf(stderr, "gateway did not start\n");
    return 1;
  }
  auto proxy = std::get<std::shared_ptr<Proxy>>(started);

  const std::vector<Route> routes = {{"direct", upstream.port(), ""},
                                     {"gateway", proxy->port, "zelto_local=" + proxy->token},
                                     {"nginx proxy", nginx_proxy.port(), ""}};
  std::vector<Case> cases = {{"not cacheable 1 KB, 16 conn", "/collab/small", 16},
                             {"cacheable 1 KB, 16 conn", "/api/small", 16},
                             {"cacheable board 23 KB, 16 conn", "/api/boards/1", 16},
                             {"not cacheable 1 KB, 64 conn", "/collab/small", 64},
                             {"cacheable 1 KB, 64 conn", "/api/small", 64},
                             {"cacheable board 23 KB, 64 conn", "/api/boards/1", 64}};
  if (!only.empty())
    std::erase_if(cases, [&](const Case& c) { return only == "download" || !c.name.starts_with(only); });

  std::printf("load average at start: %s\n", load_average().c_str());
  // results[case][route][round]; downloads[route][round].
  std::vector<std::vector<std::vector<bench::WrkResult>>> results(
      cases.size(), std::vector<std::vector<bench::WrkResult>>(routes.size()));
  // cpu[case][route][round]: µs of CPU per request of what stands between wrk and the files
  // (the upstream itself for direct).
  std::vector<std::vector<std::vector<double>>> cpu(cases.size(), std::vector<std::vector<double>>(routes.size()));
  // sleeps[case][route][round]: how often per request one of its threads waited for work.
  std::vector<std::vector<std::vector<double>>> sleeps = cpu;
  auto usage_of = [&](std::size_t route) {
    if (routes[route].name == "gateway") return own_usage();
    return (routes[route].name == "direct" ? upstream : nginx_proxy).usage();
  };
  std::vector<std::vector<double>> downloads(routes.size());
  double rss_growth = 0;
  // The file's first read comes from the disk, not the page cache: one untimed read first, so
  // that no round's direct figure is the disk's.
  if (downloads_too) download(routes[0].port, "/uploads/large.bin", routes[0].cookie);
  // Likewise one untimed second of load on every route: both proxies open their kept-alive
  // connections to the upstream and grow their memory then, not within the first timed run.
  for (std::size_t r = 0; r < routes.size() && !cases.empty(); ++r)
    bench::run_wrk(fmt::format("http://127.0.0.1:{}{}", routes[r].port, cases.front().path), routes[r].cookie, 64, 1);
  for (int round = 0; round < rounds; ++round) {
    const CpuTicks round_start = cpu_ticks();
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t i = 0; i < routes.size(); ++i) {
        std::size_t r = (i + round + c) % routes.size();
        std::string url = fmt::format("http://127.0.0.1:{}{}", routes[r].port, cases[c].path);
        const bench::Usage before = usage_of(r);
        auto one = bench::run_wrk(url, routes[r].cookie, cases[c].connections, seconds);
        const bench::Usage after = usage_of(r);
        double requests = one.rps * seconds;
        cpu[c][r].push_back(requests > 0 ? (after.cpu_seconds - before.cpu_seconds) * 1e6 / requests : 0);
        sleeps[c][r].push_back(requests > 0 ? static_cast<double>(after.sleeps - before.sleeps) / requests : 0);
        results[c][r].push_back(one);
      }
    }
    for (std::size_t i = 0; downloads_too && i < routes.size(); ++i) {
      std::size_t r = (i + round) % routes.size();
      double mbps = 0;
      double growth = resident_growth_mib(
          [&] { mbps = download(routes[r].port, "/uploads/large.bin", routes[r].cookie); });
      if (routes[r].name == "gateway") rss_growth = std::max(rss_growth, growth);
      downloads[r].push_back(mbps);
    }
    const double steal = stolen_percent(round_start, cpu_ticks());
    std::printf("round %d done, load average %s, CPU stolen by the host %.1f%%\n", round + 1,
                load_average().c_str(), steal);
  }

  std::printf("\n%-32s %9s %6s %6s |%9s %5s %6s %6s |%9s %5s %6s %6s\n", "", "direct", "p50", "p99", "gateway",
              "x", "p50", "p99", "nginx", "x", "p50", "p99");
  bool ahead = true;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<double> rps[3], p50[3], p99[3], ratio[3];
    for (std::size_t r = 0; r < routes.size(); ++r) {
      for (int k = 0; k < rounds; ++k) {
        const auto& one = results[c][r][k];
        rps[r].push_back(one.rps);
        p50[r].push_back(one.p50_ms);
        p99[r].push_back(one.p99_ms);
        ratio[r].push_back(results[c][0][k].rps > 0 ? one.rps / results[c][0][k].rps : 0);
      }
    }
    std::printf("%-32s %9.0f %6.2f %6.2f |%9.0f %5.2f %6.2f %6.2f |%9.0f %5.2f %6.2f %6.2f\n", cases[c].name.c_str(),
                median(rps[0]), median(p50[0]), median(p99[0]), median(rps[1]), median(ratio[1]), median(p50[1]),
                median(p99[1]), median(rps[2]), median(ratio[2]), median(p50[2]), median(p99[2]));
    ahead = ahead && median(ratio[1]) >= median(ratio[2]) && median(p99[1]) <= median(p99[2]);
  }
  std::printf("(req/s, x = ratio to direct, p50/p99 in ms; medians of %d rounds of %d s)\n", rounds, seconds);
  std::printf("\n%-32s %9s %9s %9s\n", "CPU per request, µs", "upstream", "gateway", "nginx");
  for (std::size_t c = 0; c < cases.size(); ++c)
    std::printf("%-32s %9.1f %9.1f %9.1f\n", cases[c].name.c_str(), median(cpu[c][0]), median(cpu[c][1]),
                median(cpu[c][2]));
  std::printf("\n%-32s %9s %9s %9s\n", "sleeps per request", "upstream", "gateway", "nginx");
  for (std::size_t c = 0; c < cases.size(); ++c)
    std::printf("%-32s %9.2f %9.2f %9.2f\n", cases[c].name.c_str(), median(sleeps[c][0]), median(sleeps[c][1]),
                median(sleeps[c][2]));

  bool streams_well = true;
  if (downloads_too) {
    std::vector<double> download_ratio[3];
    for (std::size_t r = 0; r < routes.size(); ++r)
      for (int k = 0; k < rounds; ++k)
        download_ratio[r].push_back(downloads[0][k] > 0 ? downloads[r][k] / downloads[0][k] : 0);
    std::printf("%-32s %9.0f %13s |%9.0f %5.2f %13s |%9.0f %5.2f\n", "1 GiB download, MB/s", median(downloads[0]),
                "", median(downloads[1]), median(download_ratio[1]), "", median(downloads[2]),
                median(download_ratio[2]));
    std::printf("%-32s %9s %13s |%9.1f\n", "  gateway RSS growth, MiB (max)", "", "", rss_growth);
    streams_well = median(download_ratio[1]) >= 0.8 && rss_growth < 8;
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  std::printf("targets:");
  if (!cases.empty())
    std::printf(" gateway ratio >= nginx's and p99 <= nginx's on every small row: %s", ahead ? "met" : "missed");
  if (downloads_too) std::printf(" download >= 0.8x direct, RSS growth < 8 MiB: %s", streams_well ? "met" : "missed");
  std::printf("\n");

  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& [path, body] : {std::pair{"/api/small", &small}, std::pair{"/api/boards/1", &board}})
    if (std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.path == path; }))
      stored.emplace_back(path, *body);
  bool cache_ok = cache_as_prescribed(proxy->offline, stored);
  std::printf("cache after the run: %s\n", cache_ok ? "as prescribed" : "NOT as prescribed");
  return cache_ok ? 0 : 1;
}
