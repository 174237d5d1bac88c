// The request target of the gateway: its path, its cache key and the form-decoded query
// values that the sign-in steps read. Input: the query name on the first line, then the target.

#include <string>
#include <string_view>

#include "proxy/request_handler.hpp"
#include "proxy/text.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto eol = input.find('\n');
  std::string_view name = input.substr(0, eol);
  std::string_view target = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  for (std::string_view key : {name, std::string_view("code"), std::string_view("state"), std::string_view("redirect")}) {
    // Decoded values go into pages and JSON: always well-formed UTF-8.
    if (auto value = query_param(target, key)) ZELTO_FUZZ_CHECK(utf8_lossy(*value) == *value);
  }
  std::string path = request_path(target);
  std::string key = request_key(target);
  ZELTO_FUZZ_CHECK(!path.empty() && key.starts_with(path));
  (void)is_local_cookie(target, name);
  return 0;
}
