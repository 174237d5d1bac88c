// Answer heads read by the gateway's plain head parser and by Beast's general one. Whatever
// the plain parser takes, the general one takes alike: the same length, status, version and
// fields; and the framing head made of it frames the body as the real head does.

#include <cstdint>
#include <string_view>

#include "general_parser.hpp"
#include "support.hpp"
#include "upstream/answer_head.hpp"

using namespace zelto;

namespace {

constexpr std::size_t kPlainLimit = 64 * 1024;

// Beast's parser as the gateway's client sets it up.
fuzz::GeneralParser<false> general_parser(bool head_request) {
  fuzz::GeneralParser<false> parser;
  parser.header_limit(256 * 1024);
  parser.body_limit(boost::none);
  parser.skip(head_request);
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::Headers fields;
  auto head = upstream::plain_answer_head(bytes, kPlainLimit, fields);
  if (!head) return 0;
  for (bool head_request : {false, true}) {
    auto general = general_parser(head_request);
    boost::system::error_code ec;
    const std::size_t used = general.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    ZELTO_FUZZ_CHECK(!ec && general.is_header_done() && used == head->size);
    ZELTO_FUZZ_CHECK(general.status == head->status && static_cast<unsigned>(general.version) == head->version);
    ZELTO_FUZZ_CHECK(fuzz::same_fields(general.fields, fields));

    auto framed = general_parser(head_request);
    const std::string framing = upstream::framing_head(*head);
    ZELTO_FUZZ_CHECK(framed.put(boost::asio::buffer(framing), ec) == framing.size() && !ec && framed.is_header_done());
    ZELTO_FUZZ_CHECK(framed.status == general.status && framed.keep_alive() == general.keep_alive() &&
                     framed.need_eof() == general.need_eof() && framed.chunked() == general.chunked() &&
                     framed.content_length() == general.content_length() && framed.is_done() == general.is_done() &&
                     framed.upgrade() == general.upgrade());
  }
  return 0;
}
