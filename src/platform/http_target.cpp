#include "platform/http_target.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

#include "platform/ascii.hpp"
#include "platform/url.hpp"

namespace zelto::http {

std::optional<Target> parse_target(std::string_view url) {
  if (auto plain = split_plain_url(url); plain && (plain->scheme == "http" || plain->scheme == "https")) {
    Target t;
    t.origin.tls = plain->scheme == "https";
    t.origin.host = plain->host;
    const std::uint16_t standard = t.origin.tls ? 443 : 80;
    t.origin.port = standard;
    if (!plain->port.empty()) {
      unsigned number = 0;
      for (char c : plain->port)
        if ((number = number * 10 + static_cast<unsigned>(c - '0')) > 65535) return std::nullopt;
      t.origin.port = static_cast<std::uint16_t>(number);
    }
    if (t.origin.port == 0) return std::nullopt;
    char digits[8];
    const std::string_view port(digits, std::to_chars(digits, digits + sizeof digits, t.origin.port).ptr - digits);
    t.origin.key.append(plain->scheme).append("://").append(t.origin.host).append(":").append(port);
    t.host_header = t.origin.host;
    if (t.origin.port != standard) t.host_header.append(":").append(port);
    t.path_and_query = plain->path.empty() ? "/" : std::string(plain->path);
    if (plain->query) t.path_and_query.append("?").append(*plain->query);
    return t;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Target t;
  t.origin.tls = scheme == "https";
  t.origin.host = std::string(parsed->encoded_host());
  if (t.origin.host.empty() || t.origin.host.find('%') != std::string::npos) return std::nullopt;
  const std::uint16_t standard = t.origin.tls ? 443 : 80;
  t.origin.port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : standard;
  if (t.origin.port == 0) return std::nullopt;
  t.origin.key = scheme + "://" + ascii_lower(t.origin.host) + ":" + std::to_string(t.origin.port);
  t.host_header = t.origin.host;
  if (t.origin.port != standard) t.host_header += ":" + std::to_string(t.origin.port);
  t.path_and_query = std::string(parsed->encoded_target());
  if (t.path_and_query.empty() || t.path_and_query.front() != '/') t.path_and_query.insert(0, "/");
  return t;
}

}  // namespace zelto::http
