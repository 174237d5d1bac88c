/*
 * Runs nginx as a child process on a generated configuration and reads its CPU time and sleeps
 * from /proc. The constructor makes the temporary prefix; serve_files() or proxy_to() then writes
 * an http block with a {port} placeholder, which start() fills in before it launches nginx and
 * waits for the port to answer. pid_ links the parts: usage() finds the processes by it and the
 * destructor stops the master through it. It holds one process, so start an object once.
 */
#include "peers/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelto::bench {
namespace fs = std::filesystem;

namespace {

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// A loopback port free at the moment of asking (nginx cannot be told to take any port).
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

Nginx::Nginx(int workers) : workers_(workers) {
  // mkdtemp replaces the six X's in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "zelto-nginx-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  prefix_ = pattern;
  // Run as root, the workers are "nobody": they must reach the files.
  ::chmod(prefix_.c_str(), 0755);
  fs::create_directories(www());
}

Nginx::~Nginx() {
  // pid_ is 0 before a start and after a child that exited early; kill(0) would signal the
  // caller's own process group. Waiting comes before the prefix is removed, so the master is gone
  // by then.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(prefix_, ec);
}

Usage Nginx::usage() const {
  // Of the master and of every process whose parent it is.
  Usage sum;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // atol gives 0 for names that are not numbers, such as "self", and the next line drops them.
    long pid = std::atol(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may contain spaces or ")" itself, so fields are
    // counted from the last one. A process that has just gone yields no text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (pid != pid_ && ppid != pid_) continue;
    std::string skip;
    // State and ppid are fields 3 and 4; skipping fields 5 to 13 leaves utime (14) and stime (15)
    // next.
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    // Both are in clock ticks: 150 + 50 at 100 ticks a second is 2 s.
    sum.cpu_seconds += (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) sum.sleeps += std::atol(line.c_str() + line.find(':') + 1);
  }
  return sum;
}

bool Nginx::serve_files() {
  // Doubled braces come out single, and "{port}" is passed as an argument so that it survives
  // formatting for start() to replace.
  return start(fmt::format(R"(
    default_type application/json;
    types {{ application/octet-stream bin; }}
    sendfile on;
    server {{ listen 127.0.0.1:{}; root {}; }}
  )", "{port}", www().string()));
}

bool Nginx::proxy_to(std::uint16_t upstream) {
  // Keeping upstream connections open takes the pool, HTTP/1.1 and the emptied Connection header
  // together.
  return start(fmt::format(R"(
    upstream zelto {{ server 127.0.0.1:{}; keepalive 64; }}
    server {{
      listen 127.0.0.1:{};
      location / {{
        proxy_pass http://zelto;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
      }}
    }}
  )", upstream, "{port}"));
}

bool Nginx::start(const std::string& http_block) {
  port_ = free_port();
  std::string block = http_block;
  // The block must contain {port}, six characters long; replace throws if find fails.
  block.replace(block.find("{port}"), 6, std::to_string(port_));
  std::string p = prefix_.string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // fork.
  std::ofstream(prefix_ / "nginx.conf") << fmt::format(R"(
worker_processes {0};
pid {1}/nginx.pid;
error_log {1}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {1}/body;
  proxy_temp_path {1}/proxy;
  fastcgi_temp_path {1}/fastcgi;
  uwsgi_temp_path {1}/uwsgi;
  scgi_temp_path {1}/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  tcp_nodelay on;
  {2}
}}
)", workers_, p, block);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that dies leaves no nginx behind
    // "daemon off" keeps the master in the forked process, so pid_ stays its id.
    std::string conf = p + "/nginx.conf", log = p + "/error.log";
    ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", conf.c_str(), "-e", log.c_str(), "-g",
            "daemon off;", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Up to 200 tries 25 ms apart, about 5 s; an early exit of the child ends the wait sooner.
  for (int i = 0; i < 200; ++i) {
    if (int fd = connect_loopback(port_); fd >= 0) {
      ::close(fd);
      return true;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream log(prefix_ / "error.log");
  std::fprintf(stderr, "nginx did not start:\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  return false;
}

}  // namespace zelto::bench
