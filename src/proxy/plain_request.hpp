#pragma once
// The common request head of a web view, read without Beast: whole in the buffer, and in the
// plain form that needs none of the general parser's cases. Any other head is Beast's.

#include <cstddef>
#include <optional>
#include <string_view>

#include "proxy/answer.hpp"

namespace zelto {

struct PlainRequest {
  std::size_t size = 0;  // of the head, its blank line included
  bool keep_alive = true;
};

// The head at the start of `bytes` when all of it is there and it is plain: a token method, a
// target of visible ASCII and HTTP/1.0 or 1.1; fields of a token name and a value without
// controls, none folded; no body (neither Content-Length nor Transfer-Encoding) and nothing
// that changes the connection (Upgrade, Proxy-Connection, a Connection other than one "close"
// or "keep-alive"). The method, target, version and fields (values without their surrounding
// blanks) go into `request`. None for any other head; `request` may then hold a part of it.
std::optional<PlainRequest> plain_request_head(std::string_view bytes, IncomingRequest& request);

}  // namespace zelto
