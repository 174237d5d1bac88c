// The session text of session.json (and of session.enc once decrypted).

#include <string_view>

#include "config/session_store.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cookies = parse_session_text(text);
  if (!cookies) return 0;
  // What was loaded is saved again at the next exchange and must load the same.
  auto again = parse_session_text(session_text(*cookies));
  ZELTO_FUZZ_CHECK(again && again->size() == cookies->size());
  return 0;
}
