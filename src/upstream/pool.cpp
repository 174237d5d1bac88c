#include "upstream/pool.hpp"

#include <algorithm>

namespace zelto::upstream {
namespace {

// More than a page keeps busy at once on one worker; beyond it the oldest idle one closes.
constexpr std::size_t kIdlePerOrigin = 32;

}  // namespace

std::shared_ptr<Connection> Pool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto connection = std::move(it->second.back());
  it->second.pop_back();
  connection->idle_mark = 0;
  boost::system::error_code ignored;
  connection->socket().cancel(ignored);  // ends the wait for the server's close
  return connection;
}

void Pool::put(const std::string& key, std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    connection->close();
    return;
  }
  auto& list = idle_[key];
  if (list.size() >= kIdlePerOrigin) {
    list.front()->close();
    list.erase(list.begin());
  }
  std::uint64_t mark = next_mark_++;
  connection->idle_mark = mark;
  // An idle connection has nothing to read: readable means the server closed it (or broke
  // the protocol), either way it is done.
  connection->socket().async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      [weak = weak_from_this(), key, connection, mark](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->forget(key, connection, mark);
      });
  list.push_back(std::move(connection));
}

void Pool::forget(const std::string& key, const std::shared_ptr<Connection>& connection, std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  if (connection->idle_mark != mark) return;  // taken meanwhile
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  std::erase(it->second, connection);
  connection->close();
}

void Pool::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [key, list] : idle_)
    for (auto& connection : list) connection->close();
  idle_.clear();
}

}  // namespace zelto::upstream
