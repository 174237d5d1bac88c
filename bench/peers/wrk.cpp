/*
 * Builds a wrk command line, runs it through the shell and picks throughput and the 50% and 99%
 * latencies out of the printed text with regular expressions. Latencies are brought to
 * milliseconds.
 */
#include "peers/wrk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace zelto::bench {
namespace {

// 850us becomes 0.85 and 1.5s becomes 1500; ms passes through unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

}  // namespace

WrkResult run_wrk(const std::string& url, const std::string& cookie, int connections, int seconds) {
  // wrk refuses more threads than connections, hence the min. The URL and cookie stand in single
  // quotes, so they must contain none.
  std::string command = fmt::format("wrk -t{} -c{} -d{}s --latency {} '{}' 2>&1", std::min(connections, 4),
                                    connections, seconds, cookie.empty() ? "" : "-H 'Cookie: " + cookie + "'", url);
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  ::pclose(out);
  // A figure whose pattern is not found stays 0.
  WrkResult result;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) result.rps = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) result.p50_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(text, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) result.p99_ms = to_ms(std::stod(m[1]), m[2]);
  // A failing route must not pass for a fast one.
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos ||
      result.rps == 0) {
    // Socket errors are printed but keep the measured rate; non-2xx answers set it to 0.
    std::fprintf(stderr, "%s: %s\n", url.c_str(), text.c_str());
    if (text.find("Non-2xx") != std::string::npos) result.rps = 0;
  }
  return result;
}

}  // namespace zelto::bench
