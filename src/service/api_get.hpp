#pragma once
// The service's one way to read the server's API: through the gateway's HTTP client (its user agent
// and cookies) and its offline mode (answers cached, the cache standing in while the server cannot
// be reached).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace zelto {

struct Proxy;

inline constexpr std::chrono::seconds kApiGetLimit{15};

struct ApiRead {
  // The answer is an object with a list of records (Workspace, MyTask) in a member: a record that
  // repeats a member is marked as parse_json_marking_repeats does. Anywhere else, and in every
  // other answer, the last of repeated members counts.
  bool records = false;
  std::chrono::milliseconds limit = kApiGetLimit;
};

// GET of `path` (with its query) on the server's origin: the parsed JSON, or none for any failure.
// A connection failure, the time limit or 502–504 switches the gateway offline and answers from the
// cache; while offline no request is sent.
boost::asio::awaitable<std::optional<nlohmann::json>> api_get(Proxy& proxy, std::string_view path,
                                                              ApiRead read = {});

}  // namespace zelto
