#pragma once
// The gateway's one request handler: admission, the local routes, then forwarding, the offline
// cache or the outbox.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/answer.hpp"

namespace zelto {

struct Proxy;

inline constexpr std::string_view kLocalCookie = "zelto_local";
inline constexpr std::size_t kChangeBodyLimit = 20'971'520;  // 20 MiB

// Never fails: every failure is an answer.
boost::asio::awaitable<Answer> handle_request(std::shared_ptr<Proxy> proxy, IncomingRequest request);

// One piece of a Cookie header (white space around it ignored) is the local cookie.
bool is_local_cookie(std::string_view piece, std::string_view token);
// The first value named `name` in the target's query, form-decoded; none without one.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// The target's path without the query ("/" when empty), and path with query.
std::string request_path(std::string_view target);
std::string request_key(std::string_view target);

// A header's first value when it is text (TAB or 0x20-0x7E only); none otherwise.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name);

}  // namespace zelto
