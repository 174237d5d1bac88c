#pragma once
// The announcement of a newer desktop client: asked of the server at most every 6 hours, each
// version announced once (config.toml's `notified_update`, also kept in the live `Config` so that
// later saves of it keep the version).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace zelto {

struct Service;

inline constexpr std::chrono::seconds kReleaseCheckInterval{6 * 3600};
inline constexpr std::string_view kClientVersion = ZELTO_VERSION;
inline constexpr std::size_t kLongestVersion = 64;  // bytes; a longer text is no version

// The next part of `rest` up to a "." or "-", which is consumed with it; none once `rest` is used
// up ("1..2" gives "1", "", "2").
std::optional<std::string_view> next_version_part(std::string_view& rest);
// By the first three parts, each a decimal number (an optional "+", fits in 32 bits) or else 0.
bool is_newer_version(std::string_view a, std::string_view b);

// Run by the poll loop after it published a state with at least one workspace.
boost::asio::awaitable<void> release_check(Service& service, std::string_view first_workspace_id);

}  // namespace zelto
