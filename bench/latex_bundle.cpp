// What a LaTeX compile through the gateway's route costs the client: its memory while a
// bundle of 300 MB (one 224 MiB figure) arrives and compiles, once and three at once, and
// what it still holds 10 s later; and the time of a plain article, inside the sandbox and
// without it. The bundles are sent by child processes, so that the figures are the client's.
//
//   bench_latex_bundle [ARTICLES]      (ARTICLES compiles per mode for the time, default 10)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/cookie_jar.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace zelto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFigure = 224u << 20;  // 299 MiB of base64, just under the limit
constexpr std::size_t kPiece = 3u << 16;     // bytes per base64 piece: a multiple of 3
constexpr const char* kArticle =
    "\\documentclass{article}\\begin{document}\\section{One}Hello, world. \\[ e^{i\\pi} + 1 = 0 \\]\\end{document}\n";

double mib(std::uint64_t bytes) { return bytes / 1048576.0; }

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(3);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(4);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The answer's status line and the size of what followed.
std::pair<std::string, std::size_t> read_answer(int fd) {
  std::string all;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  return {all.substr(0, all.find("\r\n")), all.size()};
}

std::string head(std::uint16_t port, const std::string& token, std::size_t length) {
  return fmt::format("POST /__zelto/latex/compile HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: zelto_local={}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     port, token, length);
}

// A child process that posts the large bundle, writing it as it makes it; exits 0 on a 200.
pid_t post_large_bundle(std::uint16_t port, const std::string& token) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const std::string before = R"({"main":"a.tex","engine":"pdflatex","files":[{"path":"a.tex","data":")" +
                             crypto::base64(kArticle) + R"("},{"path":"figs/big.bin","data":")";
  const std::string after = R"("}]})";
  const int fd = connect_to(port);
  send_all(fd, head(port, token, before.size() + (kFigure + 2) / 3 * 4 + after.size()));
  send_all(fd, before);
  std::string bytes(kPiece, '\0');
  for (std::size_t sent = 0; sent < kFigure; sent += kPiece) {
    for (std::size_t i = 0; i < kPiece; ++i) bytes[i] = static_cast<char>((sent + i) * 2654435761u >> 13);
    send_all(fd, crypto::base64(std::string_view(bytes).substr(0, std::min(kPiece, kFigure - sent))));
  }
  send_all(fd, after);
  auto [status, size] = read_answer(fd);
  std::_Exit(status == "HTTP/1.1 200 OK" && size > 1000 ? 0 : 5);
}

// Peak and later memory of this process while `children` posts run.
void measure_large(std::uint16_t port, const std::string& token, int children) {
  const std::uint64_t idle = testing::resident_bytes();
  std::atomic<bool> running{true};
  std::uint64_t peak = idle;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, testing::resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  std::vector<pid_t> posts;
  for (int i = 0; i < children; ++i) posts.push_back(post_large_bundle(port, token));
  int failed = 0;
  for (pid_t post : posts) {
    int status = 0;
    ::waitpid(post, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::uint64_t after = testing::resident_bytes();
  const double limit = children == 1 ? 128 : 256;
  std::printf("%d x 300 MB bundle: %.1f s, idle %.0f MiB, peak growth %.1f MiB (target < %.0f), "
              "10 s after %+.1f MiB (target within 32)%s: %s\n",
              children, seconds, mib(idle), mib(peak - idle), limit,
              (static_cast<double>(after) - static_cast<double>(idle)) / 1048576.0,
              failed ? fmt::format(", {} failed", failed).c_str() : "",
              !failed && mib(peak - idle) < limit && mib(after > idle ? after - idle : 0) <= 32 ? "met" : "missed");
}

// Median seconds of one plain article through the route.
double article_seconds(std::uint16_t port, const std::string& token, int count) {
  const std::string body = R"({"main":"a.tex","engine":"pdflatex","files":[{"path":"a.tex","data":")" +
                           crypto::base64(kArticle) + R"("}]})";
  std::vector<double> times;
  for (int i = 0; i < count + 1; ++i) {
    const auto start = Clock::now();
    const int fd = connect_to(port);
    send_all(fd, head(port, token, body.size()) + body);
    auto [status, size] = read_answer(fd);
    ::close(fd);
    if (status != "HTTP/1.1 200 OK") std::fprintf(stderr, "article: %s\n", status.c_str());
    if (i > 0) times.push_back(std::chrono::duration<double>(Clock::now() - start).count());  // the first warms up
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A PATH like ours but without bwrap: every program of /usr/bin but that one.
std::string path_without_bwrap(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator("/usr/bin")) {
    if (entry.path().filename() != "bwrap") fs::create_symlink(entry.path(), dir / entry.path().filename());
  }
  return dir.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int articles = argc > 1 ? std::atoi(argv[1]) : 10;
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempHome home;
  fs::create_directories(home.root() / "tmp");
  home.set_env("TMPDIR", (home.root() / "tmp").string());

  auto started = runtime::block_on(start_proxy(Config{}, std::make_shared<CookieJar>()));
  if (!std::holds_alternative<std::shared_ptr<Proxy>>(started)) {
    std::fprintf(stderr, "gateway did not start\n");
    return 1;
  }
  auto proxy = std::get<std::shared_ptr<Proxy>>(started);

  const double sandboxed = article_seconds(proxy->port, proxy->token, articles);
  measure_large(proxy->port, proxy->token, 1);
  measure_large(proxy->port, proxy->token, 3);

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  home.set_env("PATH", path_without_bwrap(home.root() / "bin"));
  const double unconfined = article_seconds(proxy->port, proxy->token, articles);
  home.set_env("PATH", path);
  std::printf("plain article, median of %d: %.0f ms in the sandbox, %.0f ms without (%+.1f %%, target < 10 %%)\n",
              articles, sandboxed * 1e3, unconfined * 1e3, (sandboxed / unconfined - 1) * 100);
  return 0;
}
