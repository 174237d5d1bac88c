/*
 * Checks that times are written as UTC text with six fractional digits, by exact text for fixed
 * times and by shape alone for the current time.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zelto {
namespace {

struct ClockCase {
  const char* name;
  std::int64_t micros_since_epoch;
  const char* expected;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class Rfc3339 : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Rfc3339, writes_utc_with_six_fractional_digits) {
  auto& c = GetParam();
  std::chrono::system_clock::time_point time{std::chrono::microseconds(c.micros_since_epoch)};
  EXPECT_EQ(format_rfc3339(time), c.expected);
}

// The case before the epoch needs rounding down: -1 microsecond is second -1 plus 999999
// microseconds, while cutting towards zero would leave a negative fraction. A fraction of 1 has to
// be padded to 000001.
INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339, ::testing::Values(
    ClockCase{"epoch", 0, "1970-01-01T00:00:00.000000Z"},
    ClockCase{"fraction", 1234567890123456, "2009-02-13T23:31:30.123456Z"},
    ClockCase{"leading_zero_fraction", 1234567890000001, "2009-02-13T23:31:30.000001Z"},
    ClockCase{"before_epoch", -1, "1969-12-31T23:59:59.999999Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339Now, has_the_stored_at_shape) {
  EXPECT_TRUE(std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
}

}  // namespace
}  // namespace zelto
