// Connections that send no complete request head are closed after a while, so that idle or
// silent clients cannot hold every descriptor of the gateway; a gateway out of descriptors says
// so once and goes on accepting when one frees.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "gateway_fixture.hpp"
#include "platform/descriptor_limit.hpp"
#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RawConnection;
using testing::Reply;

class IdleConnections : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    server.on("GET", "/api/slow", Reply::json("{}").delay(600ms));
    Config config;
    config.server = server.url();
    proxy = testing::start_gateway(config, jar, StartOptions{.head_timeout = 200ms});
    ASSERT_TRUE(proxy);
  }
  std::string status_request() const { return testing::request_text("GET", "/__zelto/status", window_headers()); }

  FakeServer server;
};

TEST_F(IdleConnections, a_connection_that_sends_nothing_is_closed) {
  RawConnection connection(proxy->port);
  EXPECT_TRUE(connection.closed());
}

TEST_F(IdleConnections, a_connection_that_stops_halfway_through_its_head_is_closed) {
  RawConnection connection(proxy->port);
  ASSERT_TRUE(connection.send("GET /__zelto/status HTTP/1.1\r\nHost: " + host() + "\r\n"));
  EXPECT_TRUE(connection.closed());
}

TEST_F(IdleConnections, an_idle_keep_alive_connection_is_closed_after_its_last_answer) {
  RawConnection connection(proxy->port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connection.send(status_request()));
    auto answer = connection.read();
    ASSERT_EQ(answer.status, 200u);
    ASSERT_TRUE(answer.keep_alive);
  }
  EXPECT_TRUE(connection.closed());
}

TEST_F(IdleConnections, an_answer_or_a_body_slower_than_the_limit_is_not_cut) {
  EXPECT_EQ(window("GET", "/api/slow").status, 200u);
  RawConnection connection(proxy->port);
  ASSERT_TRUE(connection.send(testing::request_text("POST", "/__zelto/quick-add/close",
                                                    window_headers({{"Content-Length", "2"}}))));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(connection.send("{}"));
  EXPECT_EQ(connection.read().status, 204u);
}

// A gateway in a child process, its descriptor limit lowered to 1024 as a desktop session
// leaves it, its head time-out short.
class ChildGateway {
 public:
  ChildGateway(unsigned limit, std::chrono::milliseconds head_timeout) {
    const char* bin = std::getenv("ZELTO_BINARY_DIR");
    const std::string program = std::string(bin ? bin : ".") + "/descriptor_limit_child";
    const std::string limit_text = std::to_string(limit);
    const std::string timeout_text = std::to_string(head_timeout.count());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(program.c_str(), program.c_str(), limit_text.c_str(), timeout_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~ChildGateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits for "ready {port} {token}".
  bool wait_ready() {
    for (int i = 0; i < 1000 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
    return port_ != 0;
  }
  std::uint16_t port() const { return port_; }
  std::string status_request() const {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    return testing::request_text("GET", "/__zelto/status", {{"Host", host}, {"Cookie", "zelto_local=" + token_}});
  }
  std::size_t descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  // Waits until the count is `count` (the gateway closes connections on its own time).
  std::size_t descriptors_back_at(std::size_t count) const {
    for (int i = 0; i < 6000 && descriptors() != count; ++i) std::this_thread::sleep_for(10ms);
    return descriptors();
  }
  std::size_t lines_containing(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::string line = pending.substr(0, end);
        if (line.starts_with("ready ")) {
          std::istringstream words(line.substr(6));
          unsigned port = 0;
          words >> port >> token_;
          port_ = static_cast<std::uint16_t>(port);
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<std::uint16_t> port_{0};
  std::string token_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

int connect_silently(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DescriptorShortage, idle_connections_at_a_1024_limit_neither_block_the_gateway_nor_leak) {
  testing::TempHome home;
  raise_descriptor_limit();  // this side holds 1,100 connections at a time
  // The silent connections must stay long enough for the gateway to run out of descriptors
  // taking them in, also in a sanitizer build on a loaded machine.
  ChildGateway gateway(1024, 5s);
  ASSERT_TRUE(gateway.wait_ready());
  const std::size_t idle = gateway.descriptors();
  {
    RawConnection warm_up(gateway.port());
    ASSERT_TRUE(warm_up.send(gateway.status_request()));
    ASSERT_EQ(warm_up.read().status, 200u);
  }
  ASSERT_EQ(gateway.descriptors_back_at(idle), idle);

  std::size_t opened = 0;
  for (int round = 0; round < 3; ++round) {
    // More connections than the gateway has descriptors, none of which sends a byte.
    std::vector<int> silent;
    for (int i = 0; i < 1100; ++i) {
      int fd = connect_silently(gateway.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      silent.push_back(fd);
    }
    opened += silent.size();
    // Answered once the silent ones have timed out and freed their descriptors.
    RawConnection request(gateway.port());
    ASSERT_TRUE(request.send(gateway.status_request()));
    EXPECT_EQ(request.read().status, 200u) << "round " << round;
    for (int fd : silent) ::close(fd);
  }
  EXPECT_GE(opened, 3000u);
  EXPECT_EQ(gateway.descriptors_back_at(idle), idle);

  const auto warnings = gateway.lines_containing("WARN zelto::proxy: local proxy cannot accept connections: ");
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 3u);  // one per shortage at most, not one per attempt
  RawConnection after(gateway.port());
  ASSERT_TRUE(after.send(gateway.status_request()));
  EXPECT_EQ(after.read().status, 200u);
}

}  // namespace
}  // namespace zelto
