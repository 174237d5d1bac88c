#pragma once
// The gateway's own routes under "/__zelto/": the built-in pages, choosing the server, the
// client's status and network state, the sign-in steps, the Moodle window, LaTeX compiles and
// the end of the quick-add window.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "proxy/answer.hpp"

namespace zelto {

struct Proxy;

inline constexpr std::size_t kSetupBodyLimit = 65'536;
inline constexpr std::size_t kSmallBodyLimit = 16'384;  // moodle/open, quick-add/done and close
inline constexpr std::size_t kLatexBodyLimit = 314'572'800;  // 300 MiB

// `sub_path` is the request path after "/__zelto/", without the query. The exact method and
// sub-path choose the route; anything else is 404 with neither headers nor body.
boost::asio::awaitable<Answer> handle_local_route(std::shared_ptr<Proxy> proxy, IncomingRequest request,
                                                  std::string sub_path);

// The server address as typed into the setup page, made into an origin's URL: white space
// trimmed, closing "/" removed, "https://" added without a scheme. None unless http(s) with a host.
std::optional<Url> normalise_server_address(std::string_view typed);

}  // namespace zelto
