/*
 * Runs one end of a WebSocket connection as coroutines on the stream's executor, while test
 * threads look at what it recorded. Outgoing messages are posted to that executor and drained from
 * a queue by one write loop; incoming ones are stored under the shared mutex, and waiters are
 * woken. accept() goes on to read by itself, whereas after client_handshake() the caller has to
 * run read_loop(). Reading stops at the first error, and finish() then marks the end.
 */
#pragma once
// The WebSocket peer for one stream type; only ws_peer_plain.cpp and ws_peer_tls.cpp include it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>

#include "support/ws_peer.hpp"

namespace zelto::testing::detail {

namespace websocket = beast::websocket;

// Must be owned by a shared_ptr: posted handlers and the write loop hold shared_from_this() so
// that the object outlives them.
template <typename Stream>
class WsConnection final : public WsPeer, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream stream, RecordedRequest handshake, std::shared_ptr<WaitState> shared)
      : ws_(std::move(stream)), handshake_(std::move(handshake)), shared_(std::move(shared)) {}

  const RecordedRequest& handshake() const override { return handshake_; }
  std::string protocol() const override {
    std::lock_guard lock(shared_->mutex);
    return protocol_;
  }

  void send(WsMessage message) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(message)] {
      if (self->closed_) return;
      self->queue_.push_back(std::move(m));
      // Beast allows one outstanding message write per stream, so a running loop is left to pick
      // up the new entry; three quick sends start one loop.
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->ws_.get_executor(), write_loop(self), asio::detached);
      }
    });
  }

  void drop() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_now(); });
  }

  // Ends without a closing handshake. closed_ makes later sends return early and stops the write
  // loop, and closing the socket fails a pending read, which takes read_loop() to finish(). Errors
  // are ignored, so a second call does no harm.
  void close_now() override {
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::vector<WsMessage> received() const override {
    std::lock_guard lock(shared_->mutex);
    return received_;
  }

  ::testing::AssertionResult wait_for_received(std::size_t count,
                                               std::chrono::milliseconds timeout,
                                               WsMessage* out) override {
    // wait() tests the condition under the mutex and releases it on return, so the lock has to be
    // taken again below.
    if (!shared_->wait(timeout, [&] { return received_.size() >= count; })) {
      std::lock_guard lock(shared_->mutex);
      return ::testing::AssertionFailure() << "websocket received " << received_.size()
                                           << " messages, expected " << count;
    }
    std::lock_guard lock(shared_->mutex);
    // With `out`, `count` must be at least 1: a count of 3 copies received_[2], even if more have
    // arrived.
    if (out) *out = received_[count - 1];
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult wait_for_message(const WsMessage& message,
                                              std::chrono::milliseconds timeout) override {
    // Searches everything recorded so far, so a message that came before this call also matches.
    if (shared_->wait(timeout, [&] {
          return std::find(received_.begin(), received_.end(), message) != received_.end();
        }))
      return ::testing::AssertionSuccess();
    std::lock_guard lock(shared_->mutex);
    auto failure = ::testing::AssertionFailure();
    failure << "websocket never received " << ::testing::PrintToString(message) << "; got";
    for (const auto& m : received_) failure << " " << ::testing::PrintToString(m);
    return failure;
  }

  ::testing::AssertionResult wait_for_end(std::chrono::milliseconds timeout) override {
    if (shared_->wait(timeout, [&] { return ended_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "websocket still open";
  }

  bool ended() const override {
    std::lock_guard lock(shared_->mutex);
    return ended_;
  }

  awaitable<void> accept(const http::request<http::string_body>& request, WebSocketRoute& route,
                         const std::function<void(std::shared_ptr<FakeWebSocket>)>& opened) override {
    auto offered = split_list(request[http::field::sec_websocket_protocol]);
    std::optional<std::string> chosen;
    // The route's own choice wins, even if it is none. Otherwise the client's first offer is
    // taken: {"a", "b"} gives "a".
    if (route.choose_protocol)
      chosen = route.choose_protocol(offered);
    else if (!offered.empty())
      chosen = offered.front();
    {
      std::lock_guard lock(shared_->mutex);
      protocol_ = chosen.value_or("");
    }
    ws_.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      res.set(http::field::server, "zelto-fake");
      if (chosen) res.set(http::field::sec_websocket_protocol, *chosen);
    }));
    prepare();
    auto [ec] = co_await ws_.async_accept(request, tuple_awaitable);
    // finish() releases tests waiting for the end; `opened` is not called for a failed upgrade.
    if (ec) {
      finish();
      co_return;
    }
    // Set before reading starts, so the first message already meets the echo setting and the
    // handler. The handler and opening messages are moved out, which leaves `route` spent.
    echo_ = route.echo;
    on_message_ = std::move(route.on_message);
    opened(this->shared_from_this());
    for (auto& m : route.on_open) send(std::move(m));
    co_await read_loop();
  }

  // Neither reads messages nor calls finish() on failure; the caller gets the error. A header
  // given twice keeps its last value, because set() replaces.
  awaitable<beast::error_code> client_handshake(const std::string& host, const std::string& target,
                                                const std::vector<HeaderField>& headers,
                                                http::response<http::string_body>& response) override {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    prepare();
    auto [ec] = co_await ws_.async_handshake(response, host, target, tuple_awaitable);
    co_return ec;
  }

  awaitable<void> read_loop() override {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (ec) {
        // A close handshake is recorded as a message with its code and reason. A connection that
        // just breaks leaves no such entry, only the end.
        if (ec == websocket::error::closed) {
          const auto& reason = ws_.reason();
          record({WsMessage::Kind::close, std::string(reason.reason.c_str()),
                  static_cast<std::uint16_t>(reason.code)});
        }
        break;
      }
      WsMessage m{ws_.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
                  beast::buffers_to_string(buffer.data())};
      // Recorded before the echo is queued. Pings and pongs arrive through the control callback
      // instead, so they are not echoed.
      record(m);
      if (echo_) send(m);
    }
    finish();
  }

 private:
  // No time-outs and no message size limit: the tests decide when a peer is gone.
  void prepare() {
    ws_.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(0);
    // Beast calls this from within reads and answers pings itself. Close frames are passed over
    // here because read_loop() records them; handling both would list them twice.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) record(WsMessage::ping(std::string(payload)));
      if (kind == websocket::frame_type::pong)
        record({WsMessage::Kind::pong, std::string(payload)});
    });
  }

  // Takes `self` by value so that the coroutine frame keeps the connection alive across each
  // suspended write.
  static awaitable<void> write_loop(std::shared_ptr<WsConnection> self) {
    auto& ws_ = self->ws_;
    auto& queue_ = self->queue_;
    while (!queue_.empty() && !self->closed_) {
      auto m = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      switch (m.kind) {
        case WsMessage::Kind::text:
        case WsMessage::Kind::binary:
          // The text flag belongs to the stream and persists, so it is set anew for each data
          // message.
          ws_.text(m.kind == WsMessage::Kind::text);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(m.payload),
                                                               tuple_awaitable);
          break;
        case WsMessage::Kind::ping:
          // Control frame payloads are limited to 125 bytes, the capacity of ping_data.
          std::tie(ec) = co_await ws_.async_ping(websocket::ping_data(m.payload.data(), m.payload.size()),
                                                 tuple_awaitable);
          break;
        case WsMessage::Kind::pong:
          std::tie(ec) = co_await ws_.async_pong(websocket::ping_data(m.payload.data(), m.payload.size()),
                                                 tuple_awaitable);
          break;
        case WsMessage::Kind::close: {
          websocket::close_reason reason;
          reason.code = m.close_code;
          reason.reason = m.payload;
          std::tie(ec) = co_await ws_.async_close(reason, tuple_awaitable);
          break;
        }
      }
      // After a failed write the rest of the queue is discarded, which also ends the loop.
      if (ec) queue_.clear();
    }
    queue_.clear();
    // There is no suspension between the loop's last check and this reset, so a send handled
    // afterwards finds writing_ false and starts a new loop.
    self->writing_ = false;
  }

  // The lock is released before the handler runs, so the handler can call received() or send() on
  // this socket without deadlock.
  void record(WsMessage m) {
    {
      std::lock_guard lock(shared_->mutex);
      received_.push_back(m);
    }
    shared_->notify();
    if (on_message_) on_message_(*this, m);
  }

  // ended_flag_ makes this run once. The socket is closed before ended_ is set, so a test woken by
  // wait_for_end() finds it already closed.
  void finish() {
    if (ended_flag_) return;
    ended_flag_ = true;
    close_now();
    {
      std::lock_guard lock(shared_->mutex);
      ended_ = true;
    }
    shared_->notify();
  }

  websocket::stream<Stream> ws_;
  RecordedRequest handshake_;
  std::shared_ptr<WaitState> shared_;
  // Server thread only:
  std::deque<WsMessage> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool ended_flag_ = false;
  bool echo_ = false;
  std::function<void(FakeWebSocket&, const WsMessage&)> on_message_;
  // Behind shared_->mutex:
  std::string protocol_;
  // In arrival order, with pings, pongs and close included; entries are never removed, so a count
  // once reached stays reached.
  std::vector<WsMessage> received_;
  bool ended_ = false;
};

}  // namespace zelto::testing::detail
