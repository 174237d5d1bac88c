// Request heads read by the gateway's plain head parser and by Beast's general one. Whatever
// the plain parser takes, the general one takes alike: the same length, method, target,
// version and fields, no body, no upgrade, and the same answer to whether the connection
// stays open.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string_view>

#include "proxy/plain_request.hpp"
#include "support.hpp"

using namespace zelto;
namespace bhttp = boost::beast::http;

namespace {

// Beast's parser, keeping the fields in the order they came.
class General final : public bhttp::basic_parser<true> {
 public:
  General() {
    header_limit(64 * 1024);
    body_limit(boost::none);
  }
  std::string method, target;
  int version = 0;
  http::Headers fields;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::system::error_code&) override {
    method = std::string(m);
    target = std::string(t);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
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
  IncomingRequest request;
  auto plain = plain_request_head(bytes, request);
  if (!plain) return 0;
  General general;
  boost::system::error_code ec;
  const std::size_t used = general.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  ZELTO_FUZZ_CHECK(!ec && general.is_header_done() && used == plain->size);
  ZELTO_FUZZ_CHECK(general.is_done() && !general.upgrade());
  ZELTO_FUZZ_CHECK(general.method == request.method && general.target == request.target &&
                   static_cast<unsigned>(general.version) == request.version);
  ZELTO_FUZZ_CHECK(same_fields(general.fields, request.headers));
  ZELTO_FUZZ_CHECK(general.keep_alive() == plain->keep_alive);
  return 0;
}
