#pragma once
// Wall-clock time as the server and the cache records write it.

#include <chrono>
#include <string>

namespace zelto {

// "YYYY-MM-DDThh:mm:ss.ffffffZ" in UTC, microseconds truncated.
std::string format_rfc3339(std::chrono::system_clock::time_point time);
std::string now_rfc3339();

}  // namespace zelto
