// Base64 as bundles and replies carry it: the standard alphabet in canonical form only.
// Input: the text to decode, and the bytes to encode.

#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Canonical form means one text per byte string: what decodes encodes back to itself.
  if (auto bytes = crypto::base64_decode(input)) ZELTO_FUZZ_CHECK(crypto::base64(*bytes) == input);
  ZELTO_FUZZ_CHECK(crypto::base64_decode(crypto::base64(input)) == input);
  return 0;
}
