// Cookie dates of the Expires attribute and the RFC 3339 expiry of the session file.

#include <string_view>

#include "config/cookie.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A date the client writes must read back as the same second.
  if (auto date = parse_cookie_date(text)) {
    ZELTO_FUZZ_CHECK(*date >= earliest_time() && *date <= latest_time());
    ZELTO_FUZZ_CHECK(parse_cookie_date(format_http_date(*date)) == date);
  }
  if (auto time = parse_rfc3339(text)) {
    if (*time >= earliest_time() && *time <= latest_time()) {
      ZELTO_FUZZ_CHECK(parse_rfc3339(format_rfc3339_utc(*time)) == time);
    }
  }
  return 0;
}
