#pragma once
// Where an http or https request goes: the origin its connections are kept for, and the
// path and Host of its request line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::http {

struct Origin {
  bool tls = false;
  std::string host;  // as in the URL: a name, an IPv4 address or a bracketed IPv6 address
  std::uint16_t port = 0;
  std::string key;   // "https://host:port": the connections of one origin are interchangeable
};

struct Target {
  Origin origin;
  std::string path_and_query;  // as the caller wrote it
  std::string host_header;     // the host, and the port unless it is the scheme's own
};

// None unless `url` is an absolute http or https URL with a host.
std::optional<Target> parse_target(std::string_view url);

}  // namespace zelto::http
