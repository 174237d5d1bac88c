#pragma once
// The idle kept-alive connections of one runtime worker, by origin. The one used last goes out
// first: it is the likeliest to be still open. Watching each idle one would cost a system call
// per exchange; instead a sweep every few seconds, only while some are idle, closes those their
// server closed, so that a dead connection does not hold its descriptor for long.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/connection.hpp"

namespace zelto::upstream {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(boost::asio::io_context& io) : io_(io), sweep_(io) {}
  boost::asio::io_context& io() { return io_; }

  std::shared_ptr<Connection> take(const std::string& key);
  void put(const std::string& key, std::shared_ptr<Connection> connection);
  // The client went away: the idle ones close, and none is kept from now on.
  void close_all();

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::shared_ptr<Connection> connection;
    Clock::time_point since;
  };
  void sweep();
  void sweep_later();  // with the mutex held

  boost::asio::io_context& io_;
  std::mutex mutex_;
  bool closed_ = false;
  bool sweeping_ = false;
  boost::asio::steady_timer sweep_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

}  // namespace zelto::upstream
