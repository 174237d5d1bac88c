/*
 * Turns a system-clock time into fixed-width UTC text, splitting it into whole seconds for
 * gmtime_r and a microsecond remainder.
 */
#include "platform/clock.hpp"

#include <fmt/format.h>

#include <ctime>

namespace zelto {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // One microsecond before the epoch gives seconds 0 and fraction -1, corrected here to -1 and
  // 999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {  // before 1970: floor, not truncate towards zero
    fraction += 1'000'000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace zelto
