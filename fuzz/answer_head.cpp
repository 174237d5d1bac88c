// Answer heads read by the gateway's plain head parser and by Beast's general one. Whatever
// the plain parser takes, the general one takes alike: the same length, status, version and
// fields; and the framing head made of it frames the body as the real head does.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string_view>

#include "support.hpp"
#include "upstream/answer_head.hpp"

using namespace zelto;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kPlainLimit = 64 * 1024;

// Beast's parser, keeping the fields in the order they came.
class General final : public bhttp::basic_parser<false> {
 public:
  General(bool head_request) {
    header_limit(256 * 1024);
    body_limit(boost::none);
    skip(head_request);
  }
  unsigned status = 0;
  int version = 0;
  http::Headers fields;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int v, boost::system::error_code&) override {
    status = static_cast<unsigned>(code);
    version = v;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    fields.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, boost::system::error_code&) override {
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, boost::system::error_code&) override {
    return bytes.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

bool same_fields(const http::Headers& a, const http::Headers& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::Headers fields;
  auto head = upstream::plain_answer_head(bytes, kPlainLimit, fields);
  if (!head) return 0;
  for (bool head_request : {false, true}) {
    General general(head_request);
    boost::system::error_code ec;
    const std::size_t used = general.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    ZELTO_FUZZ_CHECK(!ec && general.is_header_done() && used == head->size);
    ZELTO_FUZZ_CHECK(general.status == head->status && static_cast<unsigned>(general.version) == head->version);
    ZELTO_FUZZ_CHECK(same_fields(general.fields, fields));

    General framed(head_request);
    const std::string framing = upstream::framing_head(*head);
    ZELTO_FUZZ_CHECK(framed.put(boost::asio::buffer(framing), ec) == framing.size() && !ec && framed.is_header_done());
    ZELTO_FUZZ_CHECK(framed.status == general.status && framed.keep_alive() == general.keep_alive() &&
                     framed.need_eof() == general.need_eof() && framed.chunked() == general.chunked() &&
                     framed.content_length() == general.content_length() && framed.is_done() == general.is_done() &&
                     framed.upgrade() == general.upgrade());
  }
  return 0;
}
