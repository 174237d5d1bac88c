#pragma once
// Forwarding one request of the web view to the configured server and shaping the answer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http_client.hpp"
#include "platform/url.hpp"
#include "proxy/answer.hpp"

namespace zelto {

struct Proxy;
struct ServerAddress;

inline constexpr std::size_t kCacheableLengthLimit = 31'457'280;  // 30 MiB
inline constexpr std::string_view kDesktopMeta = "<meta name=\"zelto-desktop\" content=\"" ZELTO_VERSION "\">";

// Headers that belong to one connection, plus the local Host and Cookie. `name` is lower case.
bool is_hop_header(std::string_view name);
// Whether a GET answer for `path` (no query) may be kept in the offline cache.
bool is_cacheable_path(std::string_view path);
// Puts the desktop marker right after the first "<head>"; bytes without one pass unchanged.
std::string inject_desktop_meta(std::string_view body);

// Sends `request` to `server` with the shared client. A failed exchange comes back as the
// client's error for the caller to classify; answers of every status are answers. `path` and
// `key` are the request's (request_path, request_key). All but `proxy` are the caller's, who
// awaits the call at once.
boost::asio::awaitable<std::variant<Answer, http::Error>> forward_to_server(
    std::shared_ptr<Proxy> proxy, const ServerAddress& server, IncomingRequest&& request, const std::string& path,
    const std::string& key);

}  // namespace zelto
