#pragma once
// The gateway's own routes under "/__zelto/". For now the address rule of the setup route;
// the dispatcher follows once the gateway's request handling is in place.

#include <optional>
#include <string_view>

#include "platform/url.hpp"

namespace zelto {

// The server address as typed into the setup page, made into an origin's URL: Unicode white
// space trimmed, every closing "/" removed, "https://" added without a scheme. None unless
// http(s) with a host.
std::optional<Url> normalise_server_address(std::string_view typed);

}  // namespace zelto
