// The gateway's sockets stay out of child processes (web processes, xdg-open, TeX runs), so a
// connection the gateway closes is really closed and the port is not held by a child.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "gateway_fixture.hpp"

extern char** environ;

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Socket inodes held by process `pid` ("socket:[123]" links).
std::set<ino_t> sockets_of(pid_t pid) {
  std::set<ino_t> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = fs::read_symlink(entry.path(), ec).string();
    if (link.starts_with("socket:[")) inodes.insert(std::stoull(link.substr(8)));
  }
  return inodes;
}

// Inodes of this process's sockets whose local port is `port` (the listener and accepted ones).
// Read from /proc alone: a call on the gateway's descriptors from this thread would race with
// the gateway closing them, and could reach another socket that took a closed one's number.
std::set<ino_t> sockets_on_port(std::uint16_t port) {
  const auto own = sockets_of(::getpid());
  std::set<ino_t> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    ino_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (own.count(inode)) inodes.insert(inode);
  }
  return inodes;
}

class GatewayDescriptors : public testing::GatewayFixture {};

TEST_F(GatewayDescriptors, a_child_process_holds_neither_the_listener_nor_a_connection) {
  proxy = testing::start_gateway(Config{}, jar);
  ASSERT_TRUE(proxy);
  testing::RawConnection connection(proxy->port);  // an accepted connection, kept open
  ASSERT_TRUE(connection.send(testing::request_text("GET", "/__zelto/status", window_headers())));
  ASSERT_EQ(connection.read().status, 200);
  const auto gateway_sockets = sockets_on_port(proxy->port);
  ASSERT_GE(gateway_sockets.size(), 2u);  // the listener and the accepted side

  pid_t child = 0;
  char sleep_path[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  // Wait until the child runs the new program (its descriptors are then final).
  for (int i = 0; i < 1000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto held = sockets_of(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (ino_t inode : gateway_sockets) EXPECT_EQ(held.count(inode), 0u) << "socket inode " << inode;
}

}  // namespace
}  // namespace zelto
