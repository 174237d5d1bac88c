/*
 * Registers a log sink for the object's lifetime and stores each message as a formatted line under
 * a mutex, so lines and count can be called while other threads log.
 */
#include "support/log_capture.hpp"

#include <algorithm>

namespace zelto::testing {
namespace {
const char* name(log::Level level) {
  switch (level) {
    case log::Level::trace: return "TRACE";
    case log::Level::debug: return "DEBUG";
    case log::Level::info: return "INFO";
    case log::Level::warn: return "WARN";
    default: return "ERROR";
  }
}
}  // namespace

LogCapture::LogCapture() {
  id_ = log::add_sink([this](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(name(level)) + " " + std::string(target) + ": " + std::string(message));
  });
}

// The sink captures this, so it must be removed before the members are destroyed.
LogCapture::~LogCapture() { log::remove_sink(id_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LogCapture::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

}  // namespace zelto::testing
