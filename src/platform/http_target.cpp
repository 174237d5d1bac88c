/*
 * Turns an http or https URL into an origin, a Host header value and a path with query. URLs that
 * split_plain_url takes skip the full Boost.URL parse; the rest go through it. Both ways end in
 * target_of, so the same host and port rules apply.
 */
#include "platform/http_target.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

#include "platform/ascii.hpp"
#include "platform/url.hpp"

namespace zelto::http {

namespace {

// The target of a URL taken apart. `port`: none when the URL names none, 0 when what it names
// cannot be one.
std::optional<Target> target_of(std::string_view scheme, std::string_view host, std::optional<unsigned> port,
                                std::string path_and_query) {
  // The Boost branch passes the host still encoded, so one with a percent escape is refused, not
  // decoded.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  Target t;
  t.origin.tls = scheme == "https";
  t.origin.host = host;
  const std::uint16_t standard = t.origin.tls ? 443 : 80;
  if (port && (*port == 0 || *port > 65535)) return std::nullopt;
  t.origin.port = port ? static_cast<std::uint16_t>(*port) : standard;
  char digits[8];
  const std::string_view port_text(digits, std::to_chars(digits, digits + sizeof digits, t.origin.port).ptr - digits);
  // Host Example.com over https without a port gives a key ending in example.com:443 and the Host
  // header Example.com; port 8443 appears in both.
  t.origin.key.append(scheme).append("://").append(ascii_lower(host)).append(":").append(port_text);
  t.host_header = t.origin.host;
  if (t.origin.port != standard) t.host_header.append(":").append(port_text);
  // An empty path becomes "/", and "?q=1" becomes "/?q=1".
  if (path_and_query.empty() || path_and_query.front() != '/') path_and_query.insert(0, "/");
  t.path_and_query = std::move(path_and_query);
  return t;
}

}  // namespace

std::optional<Target> parse_target(std::string_view url) {
  if (auto plain = split_plain_url(url); plain && (plain->scheme == "http" || plain->scheme == "https")) {
    std::optional<unsigned> port;
    if (!plain->port.empty()) {
      unsigned number = 0;
      auto [end, ec] = std::from_chars(plain->port.data(), plain->port.data() + plain->port.size(), number);
      // A number too large for unsigned becomes 0, which target_of refuses; 70000 fits and fails
      // its range check instead.
      port = ec == std::errc() ? number : 0;
    }
    std::string path_and_query(plain->path);
    if (plain->query) path_and_query.append("?").append(*plain->query);
    return target_of(plain->scheme, plain->host, port, std::move(path_and_query));
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::optional<unsigned> port;
  if (parsed->has_port() && !parsed->port().empty()) port = parsed->port_number();  // 0 when out of range
  return target_of(scheme, parsed->encoded_host(), port, std::string(parsed->encoded_target()));
}

}  // namespace zelto::http
