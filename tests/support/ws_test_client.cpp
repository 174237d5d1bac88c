/*
 * Connects to a WebSocket URL and lets a test drive the connection from its own thread. connect()
 * resolves, connects and does any TLS handshake synchronously, then starts a thread that runs the
 * WebSocket handshake and the read loop. A promise brings the handshake's outcome back to
 * connect(). A client object is created only after success, so its methods can use impl_->socket
 * unchecked.
 */
#include "support/ws_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <future>
#include <thread>

#include "support/ws_peer.hpp"

namespace zelto::testing {

using namespace detail;
using tcp = asio::ip::tcp;

// Ignores case and returns the first match; an empty value is distinct from an absent header.
std::optional<std::string> WsHandshake::header(std::string_view name) const {
  for (const auto& h : headers)
    if (beast::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Owns the io_context and its thread. `socket` is declared after `io`, so it is released while the
// io_context still exists.
struct WsTestClient::Impl {
  std::shared_ptr<WaitState> state = std::make_shared<WaitState>();
  asio::ssl::context tls{asio::ssl::context::tls_client};
  asio::io_context io{1};
  // Keeps run() from returning when no operation is pending, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<FakeWebSocket> socket;
  WsHandshake handshake;

  // The order matters: dropping the socket ends the read loop, resetting the guard lets run()
  // return, and then the join can finish. After an early failure there may be neither socket nor
  // thread, hence the checks.
  ~Impl() {
    if (socket) socket->drop();
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // Parameters are taken by value because the coroutine goes on reading after connect() has
  // returned.
  awaitable<void> open(std::shared_ptr<WsPeer> conn, std::string host, std::string target,
                       std::vector<HeaderField> headers, std::shared_ptr<std::promise<bool>> done) {
    http::response<http::string_body> response;
    auto ec = co_await conn->client_handshake(host, target, headers, response);
    // Filled in before the promise is set, since connect() copies it right afterwards. A refused
    // upgrade thus still reports its status and headers.
    handshake.status = response.result_int();
    for (const auto& f : response)
      handshake.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (ec) {
      handshake.error = ec.message();
      done->set_value(false);
      co_return;
    }
    // Must precede set_value(), which lets connect() hand out a client that uses this pointer.
    socket = conn;
    done->set_value(true);
    co_await conn->read_loop();
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTestClient::~WsTestClient() = default;
const WsHandshake& WsTestClient::answer() const { return impl_->handshake; }
const RecordedRequest& WsTestClient::handshake() const { return impl_->socket->handshake(); }
std::string WsTestClient::protocol() const {
  return impl_->handshake.header("Sec-WebSocket-Protocol").value_or("");
}
void WsTestClient::send(WsMessage message) { impl_->socket->send(std::move(message)); }
void WsTestClient::drop() { impl_->socket->drop(); }
std::vector<WsMessage> WsTestClient::received() const { return impl_->socket->received(); }
::testing::AssertionResult WsTestClient::wait_for_received(std::size_t count,
                                                           std::chrono::milliseconds timeout,
                                                           WsMessage* out) {
  return impl_->socket->wait_for_received(count, timeout, out);
}
::testing::AssertionResult WsTestClient::wait_for_message(const WsMessage& message,
                                                          std::chrono::milliseconds timeout) {
  return impl_->socket->wait_for_message(message, timeout);
}
::testing::AssertionResult WsTestClient::wait_for_end(std::chrono::milliseconds timeout) {
  return impl_->socket->wait_for_end(timeout);
}
bool WsTestClient::ended() const { return impl_->socket->ended(); }

std::unique_ptr<WsTestClient> WsTestClient::connect(const std::string& url,
                                                    std::vector<HeaderField> headers,
                                                    WsHandshake* handshake_out) {
  auto impl = std::make_unique<Impl>();
  // Reports failures before the I/O thread starts; later ones come through the promise.
  auto fail = [&](std::string error) -> std::unique_ptr<WsTestClient> {
    impl->handshake.error = std::move(error);
    if (handshake_out) *handshake_out = impl->handshake;
    return nullptr;
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("bad url");
  bool secure = parsed->scheme() == "wss";
  std::string host(parsed->encoded_host());
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string host_header = parsed->has_port() ? host + ":" + port : host;

  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail(ec.message());
  beast::tcp_stream tcp_stream(impl->io);
  tcp_stream.connect(endpoints, ec);
  if (ec) return fail(ec.message());

  // Shared: this thread may wake and leave while set_value() is still returning.
  auto done = std::make_shared<std::promise<bool>>();
  auto opened = done->get_future();
  // The client records no upgrade request, so handshake() returns an empty one.
  RecordedRequest nothing;
  std::shared_ptr<WsPeer> conn;
  if (secure) {
    impl->tls.load_verify_file(test_ca_path().string());
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<beast::tcp_stream> ssl(std::move(tcp_stream), impl->tls);
    // SNI tells the server which name is wanted, while SSL_set1_host() makes verification compare
    // the certificate with it. Both have to be set before the handshake.
    SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
    SSL_set1_host(ssl.native_handle(), host.c_str());
    ssl.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return fail(ec.message());
    conn = make_ws_peer(std::move(ssl), nothing, impl->state);
  } else {
    conn = make_ws_peer(std::move(tcp_stream), nothing, impl->state);
  }
  asio::co_spawn(impl->io, impl->open(conn, host_header, target, std::move(headers), done), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  // Blocks until open() settles the promise. The handshake data is not written after that, so it
  // can be copied without a lock.
  bool ok = opened.get();
  if (handshake_out) *handshake_out = impl->handshake;
  // Destroying `impl` here also stops and joins the thread.
  if (!ok) return nullptr;
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

}  // namespace zelto::testing
