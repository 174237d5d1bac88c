#pragma once
// Records the log lines written while it lives, as "LEVEL target: message".

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace zelto::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines that equal `line` exactly.
  std::size_t count(const std::string& line) const;

 private:
  int id_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zelto::testing
