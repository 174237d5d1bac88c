#pragma once
// A plain libcurl client for tests: a second, independent HTTP implementation to talk to
// the fake server and to the gateway, and the "system browser" of sign-in tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zelto::testing {

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HeaderField> headers;
  std::optional<std::string> body;
  bool follow_redirects = false;
  // Sent as Accept-Encoding, and the answer decoded; none: no Accept-Encoding, body raw.
  std::optional<std::string> accept_encoding;
  bool trust_test_ca = true;  // https: verify against the test CA
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct CurlResponse {
  long status = 0;  // 0 when no answer
  std::vector<HeaderField> headers;  // of the last answer, in order
  std::string body;
  std::string final_url;  // after redirects
  std::string error;      // curl's message when the transfer failed
  bool ok() const { return error.empty(); }
  std::optional<std::string> header(std::string_view name) const;
};

// Keeps one connection cache, so consecutive requests reuse connections like a browser.
class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;
  CurlResponse perform(const CurlRequest& request);

 private:
  void* handle_;
};

CurlResponse curl_request(const CurlRequest& request);
inline CurlResponse curl_get(std::string url) {
  CurlRequest r;
  r.url = std::move(url);
  return curl_request(r);
}

}  // namespace zelto::testing
