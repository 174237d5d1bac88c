#pragma once
// Which proxy a request goes through, as the environment says: HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and NO_PROXY, also in lower case. HTTP_PROXY is ignored when REQUEST_METHOD
// is set: under CGI it can come from a request's "Proxy" header.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::http {

struct ProxyEnvironment {
  std::string http, https, all, no_proxy;  // empty when unset

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  static ProxyEnvironment from(const Lookup& getenv);
  static ProxyEnvironment from_process();

  // The proxy for a request to scheme://host, or "" to connect directly.
  // `host` as in a URL: a name, an IPv4 address or a bracketed IPv6 address.
  std::string proxy_for(std::string_view scheme, std::string_view host) const;
  // NO_PROXY: "*", names (matching themselves and their subdomains, with or without a
  // leading "."), IP addresses and CIDR blocks, separated by commas.
  bool bypasses(std::string_view host) const;
};

}  // namespace zelto::http
