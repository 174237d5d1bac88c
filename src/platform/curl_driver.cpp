// The libcurl client's multi-socket API driven by the Asio runtime: one multi handle per
// worker, its sockets and its timer on the worker's strand.

#include "platform/curl_driver.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <vector>

#include "platform/http_transports.hpp"
#include "platform/runtime.hpp"
#include "platform/tls_roots.hpp"

namespace zelto::http {
namespace curl {

bool Impl::init() {
  multi_ = curl_multi_init();
  if (!multi_) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return true;
}

void Impl::shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    for (auto& [id, t] : self->transfers_) {
      curl_multi_remove_handle(self->multi_, t->easy);
      t->active = false;
      self->end_transfer(*t, Error{ErrorKind::other, "http client shut down"});
    }
    self->transfers_.clear();
    curl_multi_cleanup(self->multi_);
    self->multi_ = nullptr;
    for (auto& [fd, s] : self->sockets_) s->descriptor.release();
    self->sockets_.clear();
    self->timer_.cancel();
  });
}

void Impl::start(std::shared_ptr<Transfer> t) {
  if (!multi_) {
    end_transfer(*t, Error{ErrorKind::other, "http client shut down"});
    return;
  }
  transfers_[t->id] = t;
  t->active = true;
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
    transfers_.erase(t->id);
    t->active = false;
    end_transfer(*t, Error{ErrorKind::other, curl_multi_strerror(rc)});
  }
  run_due();  // sends the request now
}

// The caller's task was cancelled before the answer's headers came.
void Impl::abort(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end() || !it->second->handler) return;
  auto t = it->second;
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  t->active = false;
  end_transfer(*t, Error{ErrorKind::other, "cancelled"});
  run_due();
}

// A paused direction may go on: the reader made room, or the writer gave data.
void Impl::resume(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end() || !it->second->active) return;
  Transfer& t = *it->second;
  t.recv_paused = false;
  t.send_paused = false;
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  collect_done();
  run_due();
}

void Impl::collect_done() {
  if (!multi_) return;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode code = msg->data.result;
    auto it = transfers_.find(raw->id);
    if (it == transfers_.end()) continue;
    auto t = it->second;
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->active = false;
    if (code == CURLE_OK) {
      if (!t->headers_done) {
        if (t->status == 0) t->status = 200;
        deliver_headers(*t);
      }
      end_transfer(*t, std::nullopt);
    } else {
      end_transfer(*t, classify(*t, code));
    }
  }
}

// Settles whoever still waits on the transfer: the sender, the answer's reader, the
// request body's writer.
void Impl::end_transfer(Transfer& t, std::optional<Error> error) {
  if (t.handler) {
    SendResult result = error ? SendResult(*error) : SendResult(Error{ErrorKind::other, "no answer"});
    asio::post(t.handler_executor, [h = std::move(*t.handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    t.handler.reset();
  }
  if (t.download) {
    if (!error) t.download->finish();
    else t.download->fail(error->message);
  }
  if (t.upload) t.upload->close();
}

// ---- sockets and the timer -------------------------------------------------------------

curl_socket_t Impl::on_open(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(self_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    it->second->descriptor.release();  // a stale entry of a number the system reused
    self->sockets_.erase(it);
  }
  self->sockets_[fd] = std::make_shared<Socket>(self->strand_, fd, true);
  return fd;
}

int Impl::on_close(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(self_ptr);
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    it->second->descriptor.release();  // ends its waits
    self->sockets_.erase(it);
  }
  return ::close(fd);
}

int Impl::on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<Impl*>(self_ptr);
  auto it = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->sockets_.end()) return 0;
    it->second->wanted = 0;
    if (!it->second->owned) {  // curl closes its own sockets itself, maybe right after this
      it->second->descriptor.release();
      self->sockets_.erase(it);
    }
    return 0;
  }
  if (it == self->sockets_.end())
    it = self->sockets_.emplace(fd, std::make_shared<Socket>(self->strand_, fd, false)).first;
  it->second->wanted = what;
  self->arm(it->second);
  return 0;
}

// One wait per wanted direction. A readiness is always handed to curl (it tolerates one
// it did not ask for); dropping one could stall a transfer, as waits are edge-triggered.
void Impl::arm(const std::shared_ptr<Socket>& s) {
  auto wait = [this, &s](asio::posix::descriptor_base::wait_type type, bool& pending, int event) {
    pending = true;
    s->descriptor.async_wait(type, asio::bind_executor(strand_, [self = shared_from_this(), s, event](
                                                                    boost::system::error_code ec) {
      (event == CURL_CSELECT_IN ? s->reading : s->writing) = false;
      if (ec || !self->multi_) return;
      self->act(s->fd, event);
    }));
  };
  if ((s->wanted & CURL_POLL_IN) && !s->reading) wait(asio::posix::descriptor_base::wait_read, s->reading, CURL_CSELECT_IN);
  if ((s->wanted & CURL_POLL_OUT) && !s->writing) wait(asio::posix::descriptor_base::wait_write, s->writing, CURL_CSELECT_OUT);
}

void Impl::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_done();
  run_due();
  if (fd == CURL_SOCKET_TIMEOUT) return;
  if (auto it = sockets_.find(fd); it != sockets_.end()) arm(it->second);
}

// A time-out of 0 is done right after the curl call that asked for it, without a trip
// through the event loop: that is how a new request goes out. Asked again by that very
// pass, it goes round the loop, so that one busy transfer cannot hold the strand.
void Impl::run_due() {
  if (!timeout_due_ || !multi_) return;
  timeout_due_ = false;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collect_done();
  if (timeout_due_) asio::post(strand_, [self = shared_from_this()] { self->run_due(); });
}

int Impl::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  // Never from inside this callback: curl must be called again after it returned.
  self->timeout_due_ = timeout_ms == 0;
  if (timeout_ms <= 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait(asio::bind_executor(self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || !s->multi_) return;
    s->act(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

}  // namespace curl

namespace {

using curl::Impl;
using curl::Roots;
using curl::SendResult;

// The public handle: one multi handle per runtime worker, so that an exchange runs on the
// worker of its caller and never hops threads. When the handle goes, each shuts down on
// its strand.
class Handle final : public Client {
 public:
  explicit Handle(std::vector<std::shared_ptr<Impl>> impls) : impls_(std::move(impls)) {}
  ~Handle() override {
    for (auto& impl : impls_) impl->shutdown();
  }
  asio::awaitable<SendResult> send(Request request) override {
    return Impl::send(impls_[runtime::current_worker().value_or(0) % impls_.size()], std::move(request));
  }

 private:
  std::vector<std::shared_ptr<Impl>> impls_;
};

}  // namespace

std::shared_ptr<Client> create_curl_client(Options options, std::shared_ptr<tls::LazyStore> roots) {
  static std::once_flag once;
  static bool global_ok = false;
  std::call_once(once, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return nullptr;
  auto proxies = ProxyEnvironment::from_process();
  if (!roots)
    roots = std::make_shared<Roots>(options.trusted_roots.empty() ? tls::root_bundle() : options.trusted_roots);
  std::vector<std::shared_ptr<Impl>> impls;
  for (std::size_t i = 0; i < runtime::worker_count(); ++i) {
    impls.push_back(std::make_shared<Impl>(options, proxies, roots, runtime::worker_io(i)));
    if (!impls.back()->init()) {
      for (auto& impl : impls) impl->shutdown();
      return nullptr;
    }
  }
  return std::make_shared<Handle>(std::move(impls));
}

}  // namespace zelto::http
