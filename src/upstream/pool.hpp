#pragma once
// The idle kept-alive connections of one runtime worker, by origin. The one used last goes out
// first: it is the likeliest to be still open. While one waits, a closing server is noticed,
// so that a dead connection does not hold its descriptor.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/connection.hpp"

namespace zelto::upstream {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  std::shared_ptr<Connection> take(const std::string& key);
  void put(const std::string& key, std::shared_ptr<Connection> connection);
  // The client went away: the idle ones close, and none is kept from now on.
  void close_all();

 private:
  void forget(const std::string& key, const std::shared_ptr<Connection>& connection, std::uint64_t mark);

  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_mark_ = 1;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
};

}  // namespace zelto::upstream
