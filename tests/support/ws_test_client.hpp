#pragma once
// A WebSocket client for tests (the page's side of a bridge, or a client of the fake
// server), on its own thread. What it receives is recorded like the fake server does.

#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zelto::testing {

struct WsHandshake {
  unsigned status = 0;               // 101 on success; the refusal's status otherwise
  std::vector<HeaderField> headers;  // of the server's answer
  std::string error;                 // empty on success
  std::optional<std::string> header(std::string_view name) const;
};

class WsTestClient final : public FakeWebSocket {
 public:
  // Connects to a ws:// or wss:// URL (wss trusts the test CA) and performs the
  // handshake with these extra headers. None when the connection or handshake failed;
  // `handshake` tells why.
  static std::unique_ptr<WsTestClient> connect(const std::string& url,
                                               std::vector<HeaderField> headers = {},
                                               WsHandshake* handshake = nullptr);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // The server's answer to the handshake.
  const WsHandshake& answer() const;

  // FakeWebSocket: sending, received messages and the waits (handshake() is empty here).
  const RecordedRequest& handshake() const override;
  std::string protocol() const override;
  void send(WsMessage message) override;
  void drop() override;
  std::vector<WsMessage> received() const override;
  ::testing::AssertionResult wait_for_received(std::size_t count,
                                               std::chrono::milliseconds timeout = 10s,
                                               WsMessage* out = nullptr) override;
  ::testing::AssertionResult wait_for_message(const WsMessage& message,
                                              std::chrono::milliseconds timeout = 10s) override;
  ::testing::AssertionResult wait_for_end(std::chrono::milliseconds timeout = 10s) override;
  bool ended() const override;

 private:
  struct Impl;
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::testing
