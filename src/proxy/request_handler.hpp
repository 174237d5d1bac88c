#pragma once
// The gateway's one request handler: admission, the local routes, then forwarding, the offline
// cache or the outbox.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "proxy/answer.hpp"

namespace zelto {

struct Proxy;

inline constexpr std::string_view kLocalCookie = "zelto_local";
inline constexpr std::size_t kChangeBodyLimit = 20'971'520;  // 20 MiB

// Never fails: every failure is an answer.
boost::asio::awaitable<Answer> handle_request(std::shared_ptr<Proxy> proxy, IncomingRequest request);

// One piece of a Cookie header (spaces and tabs around it ignored) is the local cookie.
bool is_local_cookie(std::string_view piece, std::string_view token);

// The target's path without the query ("/" when empty), and path with query.
std::string request_path(std::string_view target);
std::string request_key(std::string_view target);

}  // namespace zelto
