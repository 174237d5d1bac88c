/*
 * Drives the realtime task against local servers and checks the address it builds, the headers it
 * sends, its back-off and the notifications that come out. The fixture's tests first set what the
 * server answers, then start() spawns the task and they follow it from outside:
 * wait_for_websocket() gives the server's end, `record` collects notifications and `stepped` holds
 * the task in each wait. After next() the task stays parked until release(), which leaves time to
 * inspect sockets or change the config; step() does both at once. `task` is one reused handle, so
 * a test that starts a second task first cancels the old one and waits for it.
 */
#include "service/realtime.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/log.hpp"
#include "service_fixture.hpp"
#include "support/log_capture.hpp"

namespace zelto::testing {
namespace {

class Realtime : public ServiceFixture {
 protected:
  void SetUp() override { start_gateway(); }
  // Runs ahead of the base destructor and the fixture's members, so the task can finish while the
  // server, proxy and service still exist. cancel() does not wait for the end, hence the polling,
  // which gives up after 500 rounds of 10 ms, about 5 s.
  ~Realtime() override {
    task.cancel();
    for (int i = 0; i < 500 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
  }
  void start(const std::string& workspace = "W") { task = runtime::spawn(realtime_task(workspace, service)); }
  runtime::Task task;
};

TEST(RealtimeAddress, follows_the_configured_scheme_and_port) {
  // The path /x is dropped and 8443 is kept, as it is not the default port of https. In the next
  // case 80 is the default of http, so the address names no port.
  EXPECT_EQ(realtime_address(*Url::parse("https://tasks.example.org:8443/x"), "W"),
            "wss://tasks.example.org:8443/api/ws?workspace_id=W");
  EXPECT_EQ(realtime_address(*Url::parse("http://tasks.example.org:80"), "W"),
            "ws://tasks.example.org/api/ws?workspace_id=W");
  std::vector<long> waits;
  auto delay = kFirstReconnectDelay;
  // Each delay is twice the last up to a ceiling: 64 would give 128, which is cut to 120 and stays
  // there.
  for (int i = 0; i < 9; ++i, delay = next_reconnect_delay(delay)) waits.push_back(delay.count());
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
}

TEST_F(Realtime, refused_handshakes_back_off_and_log_at_debug) {
  log::set_filter(*log::Filter::parse("zelto=debug"));
  LogCapture logs;
  server.on_websocket("/api/ws", {.refuse_status = 401});
  start();
  // These waits add up to 366 s, but step() ends each as soon as it is seen.
  for (long expected : {2, 4, 8, 16, 32, 64, 120, 120})
    EXPECT_EQ(stepped.step(any_wait), Duration(std::chrono::seconds(expected)));
  log::set_filter(log::Filter::default_filter());
  // Each of the eight waits follows a refusal. The last step() also releases the task into a ninth
  // attempt, which may already be logged, so the count can exceed 8.
  EXPECT_GE(logs.count("DEBUG zelto::service: realtime W: handshake refused with status 401"), 8u);
}

TEST_F(Realtime, sends_cookie_and_origin_and_reconnects_2_seconds_after_a_close) {
  jar->store(server.url("/"), {"zelto_session=abc; Path=/"});
  server.on_websocket("/api/ws");
  start("W7");
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(server.wait_for_websocket(&socket));
  EXPECT_EQ(socket->handshake().target, "/api/ws?workspace_id=W7");
  EXPECT_EQ(socket->handshake().header("Cookie"), "zelto_session=abc");
  EXPECT_EQ(socket->handshake().header("Origin"), server.url());
  socket->close();
  // An opened connection puts the back-off at its first delay. The second loss below, a drop
  // instead of a close, gives 2 s again and not 4.
  EXPECT_EQ(stepped.step(any_wait), Duration(2s));
  std::shared_ptr<FakeWebSocket> again;
  ASSERT_TRUE(server.wait_for_websocket(&again, 10s, 1));
  again->drop();
  // This wait is never released; the destructor cancels the task while it is parked.
  EXPECT_EQ(stepped.next(any_wait), Duration(2s));
}

TEST_F(Realtime, without_a_cookie_no_cookie_header_is_sent) {
  server.on_websocket("/api/ws");
  start();
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(server.wait_for_websocket(&socket));
  EXPECT_FALSE(socket->handshake().has_header("Cookie"));
}

TEST_F(Realtime, messages_become_notifications_and_bad_ones_change_nothing) {
  server.on_websocket("/api/ws");
  start();
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(server.wait_for_websocket(&socket));
  // The bad messages go ahead of the good one on the same connection. Once the good one's
  // notification is there, they have had their turn, so the final count of 1 shows that they
  // produced nothing.
  socket->send_text("not json");
  socket->send_binary(R"({"type":"NOTIFICATION"})");
  socket->send_text(R"({"type":"NOTIFICATION","notification":{"kind":"assigned","target":"task:42",
      "actor_name":"Alice","data":{"title":"Report","board_id":"7"}}})");
  ASSERT_TRUE(record->wait_count(record->notified, 1));
  const auto notice = record->notifications()[0];
  EXPECT_EQ(notice.body, "Alice assigned you “Report”");
  // W is the workspace given to start(), 7 the `board_id` in the data, and 42 what follows "task:"
  // in the target.
  EXPECT_EQ(notice.route, "/w/W/board/7?task=42");
  EXPECT_EQ(notice.task_id, "42");
  EXPECT_FALSE(socket->ended());
  EXPECT_EQ(record->notifications().size(), 1u);
}

// Descriptors of this process connected to `port` on the loopback.
std::size_t sockets_to(std::uint16_t port) {
  std::size_t n = 0;
  // The listing includes the descriptor that reads the directory itself; getpeername() fails on
  // that as on files and pipes, which then add 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // The comparison adds 1 or 0. A listening socket has no peer, so SilentPort's own descriptor
    // is not counted, just the client's ends.
    n += ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
         ntohs(peer.sin_port) == port;
  }
  return n;
}

// A listening socket that nobody accepts on: the system completes the TCP handshake, and then
// nothing ever answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind() picks a free one and getsockname() reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::system_error(errno, std::system_category(), "silent port");
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(Realtime, a_server_that_never_answers_the_handshake_fails_at_the_limit_and_backs_off) {
  log::set_filter(*log::Filter::parse("zelto=debug"));
  LogCapture logs;
  SilentPort silent;
  // Replaces the fixture's 120 s. This limit runs in real time, not on the stepped clock: the
  // waits seen below are the back-off's alone.
  service->limits.realtime_handshake = 200ms;
  for (const char* scheme : {"http", "https"}) {  // the upgrade, and TLS before it
    SCOPED_TRACE(scheme);
    proxy->config.write()->server = std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port());
    // The https round finds the http round's lines still in the log, so each round counts from
    // where it began.
    const auto before = logs.count("DEBUG zelto::service: realtime W: The socket was closed due to a timeout");
    start();
    for (long expected : {2, 4, 8}) {
      // next() and not step(): while the task is held in its back-off no new attempt can open a
      // socket, so the count below must be 0.
      ASSERT_EQ(stepped.next(any_wait), Duration(std::chrono::seconds(expected)));
      EXPECT_EQ(sockets_to(silent.port()), 0u);  // each attempt's socket is gone with it
      stepped.release();
    }
    EXPECT_GE(logs.count("DEBUG zelto::service: realtime W: The socket was closed due to a timeout"), before + 3);
    // The last release() let a fourth attempt begin. The task has to end before the next round,
    // whose new task starts again from 2 s.
    task.cancel();
    for (int i = 0; i < 500 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
  }
  log::set_filter(log::Filter::default_filter());
}

TEST_F(Realtime, notification_texts_follow_the_desktop_language) {
  server.on_websocket("/api/ws");
  start();
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(server.wait_for_websocket(&socket));
  const std::pair<const char*, const char*> cases[] = {{"fr_FR.UTF-8", "Alice vous a assigné « Report »"},
                                                       {"en_GB.UTF-8", "Alice assigned you “Report”"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Changed while the connection stays open, so the language has to be looked up per message and
    // not once at the start.
    home.set_env("LC_ALL", cases[i].first);
    socket->send_text(R"({"type":"NOTIFICATION","notification":{"kind":"assigned","target":"task:42",
        "actor_name":"Alice","data":{"title":"Report"}}})");
    // Waiting for i + 1 notifications also keeps the next round from switching the language before
    // this message has been turned into text.
    ASSERT_TRUE(record->wait_count(record->notified, i + 1));
    EXPECT_EQ(record->notifications()[i].body, cases[i].second) << cases[i].first;
  }
}

// Over https the connection is wss on the server's origin, its port named, through TLS verified
// against the trusted roots (the test programs trust the test authority) for the host.
TEST_F(Realtime, over_https_connects_with_tls_to_the_origin_and_checks_the_host) {
  FakeServer secure({.tls = true});
  secure.on_websocket("/api/ws");
  // The configured path /app must show up neither in the handshake's target nor in its Origin.
  proxy->config.write()->server = secure.url("/app");
  jar->store(secure.url("/"), {"zelto_session=abc; Path=/; Secure; HttpOnly"});
  start("W7");
  std::shared_ptr<FakeWebSocket> socket;
  ASSERT_TRUE(secure.wait_for_websocket(&socket));
  EXPECT_TRUE(socket->handshake().tls);
  EXPECT_EQ(socket->handshake().target, "/api/ws?workspace_id=W7");
  EXPECT_EQ(socket->handshake().header("Origin"), "https://127.0.0.1:" + std::to_string(secure.port()));
  EXPECT_EQ(socket->handshake().header("Cookie"), "zelto_session=abc");
  socket->send_text(R"({"type":"NOTIFICATION","notification":{"kind":"comment","target":"task:1"}})");
  EXPECT_TRUE(record->wait_count(record->notified, 1));

  // A certificate that does not name the host: refused, and tried again later.
  task.cancel();
  for (int i = 0; i < 500 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
  FakeServer misnamed({.tls = true, .address = "127.0.0.2"});
  misnamed.on_websocket("/api/ws");
  proxy->config.write()->server = misnamed.url();
  start();
  EXPECT_EQ(stepped.next(any_wait), Duration(2s));
  // A 2 s wait also follows a connection that was open, so it is the empty list that shows the
  // refusal came before any websocket existed.
  EXPECT_TRUE(misnamed.websockets().empty());
}

TEST_F(Realtime, ends_when_the_server_address_is_removed) {
  server.on_websocket("/api/ws", {.refuse_status = 500});
  start();
  ASSERT_EQ(stepped.next(any_wait), Duration(2s));
  // Removed while the task is parked in its back-off, so it meets the missing address when it
  // wakes for the next attempt.
  proxy->config.write()->server.reset();
  stepped.release();
  for (int i = 0; i < 500 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
  // Nothing cancelled the task, so it ended by itself. The loop above can also run out after about
  // 5 s, which this check catches.
  EXPECT_TRUE(task.done());
}

}  // namespace
}  // namespace zelto::testing
