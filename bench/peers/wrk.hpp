#pragma once
// Runs wrk against one URL and reads its figures.

#include <string>

namespace zelto::bench {

struct WrkResult {
  double rps = 0, p50_ms = 0, p99_ms = 0;
};

// `cookie` (when not empty) goes out as the Cookie header of every request.
WrkResult run_wrk(const std::string& url, const std::string& cookie, int connections, int seconds);

}  // namespace zelto::bench
