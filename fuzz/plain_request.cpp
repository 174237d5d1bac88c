// Request heads read by the gateway's plain head parser and by Beast's general one. Whatever
// the plain parser takes, the general one takes alike: the same length, method, target,
// version and fields, no body, no upgrade, and the same answer to whether the connection
// stays open.

#include <cstdint>
#include <string_view>

#include "general_parser.hpp"
#include "proxy/plain_request.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  IncomingRequest request;
  auto plain = plain_request_head(bytes, request);
  if (!plain) return 0;
  fuzz::GeneralParser<true> general;
  general.header_limit(64 * 1024);
  general.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = general.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  ZELTO_FUZZ_CHECK(!ec && general.is_header_done() && used == plain->size);
  ZELTO_FUZZ_CHECK(general.is_done() && !general.upgrade());
  ZELTO_FUZZ_CHECK(general.method == request.method && general.target == request.target &&
                   static_cast<unsigned>(general.version) == request.version);
  ZELTO_FUZZ_CHECK(fuzz::same_fields(general.fields, request.headers));
  ZELTO_FUZZ_CHECK(general.keep_alive() == plain->keep_alive);
  return 0;
}
