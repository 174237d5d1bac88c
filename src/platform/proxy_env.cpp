/*
 * Chooses a proxy from environment variables and decides which hosts go direct. from reads the
 * variables through a lookup function, which from_process binds to the real environment. proxy_for
 * picks the proxy by scheme, then asks bypasses, which normalises the host and tests it against
 * the NO_PROXY entries until one matches. Addresses are compared by bits, names by whole labels.
 */
#include "platform/proxy_env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.hpp"

namespace zelto::http {
namespace {

// An address as 16 bytes (IPv4 mapped into IPv6) plus its family's bit count.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

std::optional<Address> parse_address(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  Address a;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.bits = 32;
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

bool same_prefix(const Address& a, const Address& b, int bits) {
  // For IPv4 this is 96, so a /8 compares bits 96 to 103, which is byte 12, the first of the
  // address. `bits` must not exceed a.bits, or the index would run past the array.
  int skip = 128 - a.bits;  // the mapping prefix of IPv4 addresses
  for (int i = 0; i < bits; ++i) {
    int bit = skip + i;
    unsigned mask = 0x80u >> (bit % 8);
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, const std::string& host, const std::optional<Address>& host_ip) {
  if (entry == "*") return true;
  auto slash = entry.find('/');
  if (auto ip = parse_address(entry.substr(0, slash)); ip) {
    if (!host_ip || host_ip->bits != ip->bits) return false;
    int bits = ip->bits;
    if (slash != std::string_view::npos) {
      auto prefix = entry.substr(slash + 1);
      // At most three digits, so atoi cannot overflow; a malformed or too long prefix makes the
      // entry match nothing.
      if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), ::isdigit)) return false;
      bits = std::atoi(std::string(prefix).c_str());
      if (bits > ip->bits) return false;
    }
    return same_prefix(*host_ip, *ip, bits);
  }
  // An address never matches by name suffix: "3.4" must not cover 1.2.3.4.
  if (host_ip) return false;
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  else if (entry.starts_with(".")) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The dot keeps the match on a label boundary: "example.com" covers "a.example.com" but not
  // "badexample.com".
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from(const Lookup& getenv) {
  auto first = [&](const char* a, const char* b) -> std::string {
    // An empty variable counts as unset, so the second name still gets its turn.
    for (const char* name : {a, b})
      if (name)
        if (auto v = getenv(name); v && !v->empty()) return *v;
    return {};
  };
  ProxyEnvironment env;
  // Under CGI the lower-case name is still read, as a "Proxy" header can only become HTTP_PROXY.
  env.http = getenv("REQUEST_METHOD") ? first("http_proxy", nullptr) : first("HTTP_PROXY", "http_proxy");
  env.https = first("HTTPS_PROXY", "https_proxy");
  env.all = first("ALL_PROXY", "all_proxy");
  env.no_proxy = first("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnvironment ProxyEnvironment::from_process() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

bool ProxyEnvironment::bypasses(std::string_view raw_host) const {
  // Case and trailing dots are dropped here and from the entries alike, so "Example.COM." matches
  // "example.com".
  std::string host = ascii_lower(raw_host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  auto host_ip = parse_address(host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim_blanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string e = ascii_lower(entry);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (!e.empty() && entry_matches(e, host, host_ip)) return true;
  }
  return false;
}

std::string ProxyEnvironment::proxy_for(std::string_view scheme, std::string_view host) const {
  const std::string& specific = scheme == "https" ? https : scheme == "http" ? http : all;
  // ALL_PROXY steps in for a scheme without a proxy of its own.
  const std::string& proxy = specific.empty() ? all : specific;
  if (proxy.empty() || bypasses(host)) return {};
  return proxy;
}

}  // namespace zelto::http
