// Set-Cookie values as a server sends them, stored for the URL of the answer.
// Input: the request URL on the first line, one Set-Cookie value on each further line.

#include <string>
#include <string_view>
#include <vector>

#include "config/cookie.hpp"
#include "config/cookie_jar.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto eol = input.find('\n');
  std::string url(input.substr(0, eol));
  std::vector<std::string> values;
  while (eol != std::string_view::npos) {
    input.remove_prefix(eol + 1);
    eol = input.find('\n');
    values.emplace_back(input.substr(0, eol));
  }

  for (const auto& value : values) (void)parse_set_cookie(value);

  CookieJar jar([] { return Seconds(std::chrono::seconds(1'780'000'000)); });
  jar.store(url, values);
  (void)jar.cookie_header_for(url);
  for (const auto& cookie : jar.cookies()) {
    // The session file keeps a stored cookie in Set-Cookie syntax: it must read back the same.
    auto again = parse_set_cookie(to_set_cookie_text(cookie.raw));
    ZELTO_FUZZ_CHECK(again && *again == cookie.raw);
    (void)jar.cookie_header_for("https://" + cookie.domain + cookie.path);
  }
  return 0;
}
