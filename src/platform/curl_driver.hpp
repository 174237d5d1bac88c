#pragma once
// What the two halves of the libcurl client share: a transfer, a socket, and the client of one
// worker. curl_driver.cpp drives the multi handle on the worker's sockets and timer;
// curl_client.cpp turns a request into a transfer and curl's callbacks into an answer.

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/body_pipe.hpp"
#include "platform/http_client.hpp"
#include "platform/proxy_env.hpp"
#include "platform/tls_store.hpp"

namespace asio = boost::asio;

namespace zelto::http::curl {

using Strand = asio::strand<asio::io_context::executor_type>;
using SendResult = std::variant<Response, Error>;
using SendHandler = asio::any_completion_handler<void(SendResult)>;

struct UrlParts {
  std::string scheme, host;
};

struct Socket {
  Socket(const Strand& strand, curl_socket_t fd, bool owned) : fd(fd), descriptor(strand, fd), owned(owned) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT
  bool reading = false, writing = false;
  bool owned;  // opened by us (closed in the close callback) or one of curl's own
};

using Roots = tls::LazyStore;

class Impl;

struct Transfer {
  std::uint64_t id = 0;
  Impl* client = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url, scheme;
  std::optional<std::string> body;
  std::shared_ptr<BodyPipe::Core> upload;
  std::shared_ptr<BodyPipe::Core> download;
  std::optional<std::chrono::milliseconds> timeout;
  bool decode = false;
  char error[CURL_ERROR_SIZE] = {};

  unsigned status = 0;
  Headers answer;
  bool headers_done = false;
  std::optional<SendHandler> handler;  // until the headers are in
  asio::any_io_executor handler_executor;
  bool active = false;
  bool recv_paused = false, send_paused = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Options options, ProxyEnvironment proxies, std::shared_ptr<Roots> roots, asio::io_context& io)
      : options_(std::move(options)),
        proxies_(std::move(proxies)),
        roots_(std::move(roots)),
        strand_(asio::make_strand(io)),
        timer_(strand_) {}

  bool init();
  // Runs on the strand once the public handle is gone; pending waits then end and let go.
  void shutdown();

  static asio::awaitable<SendResult> send(std::shared_ptr<Impl> self, Request request);

 private:
  std::shared_ptr<Transfer> prepare(Request& request, const UrlParts& parts, std::optional<Error>& error);
  void start(std::shared_ptr<Transfer> t);
  void abort(std::uint64_t id);
  void resume(std::uint64_t id);

  // libcurl's callbacks, all called from inside a curl call on the strand.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t fd);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* transfer);
  static CURLcode on_ssl_context(CURL*, void* context, void* store);

  void arm(const std::shared_ptr<Socket>& s);
  void act(curl_socket_t fd, int events);
  void run_due();
  void collect_done();
  void deliver_headers(Transfer& t);
  void end_transfer(Transfer& t, std::optional<Error> error);
  Error classify(Transfer& t, CURLcode code);

  Options options_;
  ProxyEnvironment proxies_;
  std::shared_ptr<Roots> roots_;
  Strand strand_;
  asio::steady_timer timer_;
  bool timeout_due_ = false;  // curl asked to be called again at once
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace zelto::http::curl
