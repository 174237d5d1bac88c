// A realtime connection whose peer vanished without a reset (suspend and resume, a change of
// network). Made for real: the test runs again in a network namespace of its own, where
// nftables drops every packet of the server's side once the connection is open, so that nothing
// but keep-alive can tell the connection is gone.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/realtime.hpp"
#include "service_fixture.hpp"

extern char** environ;

namespace zelto::testing {
namespace {

constexpr const char* kInside = "ZELTO_TEST_OWN_NETWORK";
constexpr int kCannot = 77;  // the machine cannot make the namespace or filter in it

// Brings the namespace's loopback up; async-signal-safe, for the child between fork and exec.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  request.ifr_name[0] = 'l';  // no library call between fork and exec
  request.ifr_name[1] = 'o';
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs this one test again in a fresh network namespace with its loopback up.
ChildRun run_in_own_network(const std::string& test_name) {
  std::string filter = "--gtest_filter=" + test_name;
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::string marker = std::string(kInside) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    static const char refused[] = "cannot make a network namespace with its loopback up\n";
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
      (void)!::write(2, refused, sizeof refused - 1);
      ::_exit(kCannot);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, std::size_t(n));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, &run.status, 0);
  return run;
}

class RealtimeKeepAlive : public ServiceFixture {
 protected:
  ~RealtimeKeepAlive() override {
    task.cancel();
    for (int i = 0; i < 500 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
  }
  // Every packet from the server's port is dropped on arrival: the client's probes reach the
  // server, its answers never come back, and no reset is seen either.
  bool drop_the_servers_packets() {
    const auto rules = home.root() / "drop.nft";
    write_text(rules, "table inet zelto_test {\n  chain input {\n    type filter hook input priority 0;\n"
                      "    tcp sport " + std::to_string(server.port()) + " drop\n  }\n}\n");
    return std::system(("nft -f " + rules.string()).c_str()) == 0;
  }
  runtime::Task task;
};

TEST_F(RealtimeKeepAlive, an_open_connection_whose_peer_vanished_is_noticed_and_tried_again) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!std::getenv(kInside)) {
    const auto run = run_in_own_network(std::string(info->test_suite_name()) + "." + info->name());
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kCannot)
      GTEST_SKIP() << "needs root (CAP_NET_ADMIN) and nftables for a network namespace:\n" << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    return;
  }

  start_gateway();
  service->limits.realtime_keepalive = {.idle = 1s, .interval = 1s, .count = 2};
  server.on_websocket("/api/ws", {.on_open = {WsMessage::text(
                                      R"({"type":"NOTIFICATION","notification":{"kind":"comment"}})")}});
  task = runtime::spawn(realtime_task("W", service));
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(server.wait_for_websocket(&socket));
  ASSERT_TRUE(record->wait_count(record->notified, 1));  // the client is reading
  if (!drop_the_servers_packets()) {
    std::fprintf(stderr, "nft cannot filter in the namespace\n");
    std::_Exit(kCannot);
  }
  // Broken by keep-alive: the loop waits 2 s, as after any connection that was open.
  EXPECT_EQ(stepped.next(any_wait, 60s), Duration(2s));
}

}  // namespace
}  // namespace zelto::testing
