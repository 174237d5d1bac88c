#pragma once
// The head a request goes out with.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/http_target.hpp"

namespace zelto::upstream {

using http::Target;

// How the body goes out.
enum class Framing { none, length, chunked };
Framing framing_of(const http::Request& request);

// The request line and headers: ours (Host, and User-Agent and Accept unless the caller gave
// them), the caller's in order, then Accept-Encoding when decoding, Cookie and the framing.
// None when the method, a header or the cookie could break the head; `problem` says which.
std::optional<std::string> request_head(const http::Request& request, const Target& target,
                                        std::string_view user_agent, std::string_view cookie,
                                        std::string& problem);

}  // namespace zelto::upstream
