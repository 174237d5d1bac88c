#pragma once
// Beast's general HTTP parser, keeping what it read of a head, the fields in the order they
// came: what the gateway's plain head readers are held to.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>

#include "platform/http_client.hpp"

namespace zelto::fuzz {

template <bool isRequest>
class GeneralParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  std::string method, target;  // of a request
  unsigned status = 0;         // of an answer
  int version = 0;
  http::Headers fields;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override {
    method = std::string(m);
    target = std::string(t);
    version = v;
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = static_cast<unsigned>(code);
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    fields.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override { return bytes.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override { return bytes.size(); }
  void on_finish_impl(error_code&) override {}
};

inline bool same_fields(const http::Headers& a, const http::Headers& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace zelto::fuzz
