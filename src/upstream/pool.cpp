#include "upstream/pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace zelto::upstream {
namespace {

// More than a page keeps busy at once on one worker; beyond it the oldest idle one closes.
constexpr std::size_t kIdlePerOrigin = 32;
// Servers close idle connections after a minute or so; one kept longer is not worth trying.
constexpr auto kLongestIdle = std::chrono::seconds(55);
constexpr auto kSweepEvery = std::chrono::seconds(3);

// An idle connection has nothing to read: readable means its server closed it (or broke the
// protocol), either way it is done. The peek leaves the bytes where they are.
bool still_open(Connection& connection) {
  char byte;
  ssize_t n = ::recv(connection.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::shared_ptr<Connection> Pool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    Idle idle = std::move(list.back());
    list.pop_back();
    if (now - idle.since < kLongestIdle) return std::move(idle.connection);
    idle.connection->close();
  }
  return nullptr;
}

void Pool::put(const std::string& key, std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    connection->close();
    return;
  }
  auto& list = idle_[key];
  if (list.size() >= kIdlePerOrigin) {
    list.front().connection->close();
    list.erase(list.begin());
  }
  list.push_back({std::move(connection), Clock::now()});
  if (!sweeping_) sweep_later();
}

void Pool::sweep_later() {
  sweeping_ = true;
  sweep_.expires_after(kSweepEvery);
  sweep_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->sweep();
  });
}

void Pool::sweep() {
  std::lock_guard lock(mutex_);
  sweeping_ = false;
  if (closed_) return;
  const auto now = Clock::now();
  bool any = false;
  for (auto& [key, list] : idle_) {
    std::erase_if(list, [&](Idle& idle) {
      if (now - idle.since < kLongestIdle && still_open(*idle.connection)) return false;
      idle.connection->close();
      return true;
    });
    any = any || !list.empty();
  }
  if (any) sweep_later();
}

void Pool::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [key, list] : idle_)
    for (auto& idle : list) idle.connection->close();
  idle_.clear();
  sweep_.cancel();
}

}  // namespace zelto::upstream
