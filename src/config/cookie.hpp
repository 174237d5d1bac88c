#pragma once
// One HTTP cookie: what a Set-Cookie header says (RFC 6265 section 5.2) and what the store makes
// of it for the request that carried it (section 5.3).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

using Seconds = std::chrono::sys_seconds;

// A Set-Cookie value as parsed, before it is bound to a request.
struct SetCookie {
  std::string name, value;
  std::optional<std::string> domain;  // lower case, leading "." removed, never empty
  std::optional<std::string> path;    // only a valid one: starts with "/"
  std::optional<std::int64_t> max_age;
  std::optional<Seconds> expires;
  std::optional<std::string> same_site;  // "Strict", "Lax" or "None"
  bool secure = false;
  bool http_only = false;

  bool operator==(const SetCookie&) const = default;
};

// Name and value over this many bytes together refuse the cookie; an attribute value over
// kMaxAttributeValue bytes is ignored.
inline constexpr std::size_t kMaxNameValue = 4096;
inline constexpr std::size_t kMaxAttributeValue = 1024;

// None when the header must be ignored: no "=" in the first pair, an empty name, a name and
// value over the limit, a control character, or bytes that are not UTF-8.
std::optional<SetCookie> parse_set_cookie(std::string_view text);

// Set-Cookie syntax: "name=value" then HttpOnly, SameSite, Secure, Path, Domain, Max-Age and
// Expires, each only when the cookie carries it.
std::string to_set_cookie_text(const SetCookie& cookie);

// A cookie as the store holds it.
struct Cookie {
  SetCookie raw;              // name, value and attributes as the server sent them
  std::string domain;         // lower case: the request host or the Domain attribute
  bool host_only = true;      // true: only `domain` itself; false: it and its subdomains
  std::string path = "/";
  bool path_from_attribute = false;  // false: the default path of the request URL
  std::optional<Seconds> expires;    // none: ends with the session
  std::uint64_t created = 0;         // order among cookies of equal path length
  std::uint64_t last_used = 0;       // when it was last set or sent, in the store's own count

  const std::string& name() const { return raw.name; }
  const std::string& value() const { return raw.value; }
  bool expired_at(Seconds now) const { return expires && *expires <= now; }
};

// Cookie dates (RFC 6265 section 5.1.1), as in "Wed, 21 Oct 2015 07:28:00 GMT" and its
// historic variants. None when the text holds no valid date.
std::optional<Seconds> parse_cookie_date(std::string_view text);
// "Wed, 21 Oct 2015 07:28:00 GMT"
std::string format_http_date(Seconds time);

// "2015-10-21T07:28:00Z"
std::string format_rfc3339_utc(Seconds time);
// Any RFC 3339 date-time: fractional seconds dropped, numeric offsets applied.
std::optional<Seconds> parse_rfc3339(std::string_view text);

// Representable expiry times run from year 1601 to 9999.
Seconds earliest_time();
Seconds latest_time();

// RFC 6265 section 5.1.3: `host` is `domain` or a subdomain of it; IP addresses only match
// themselves.
bool domain_matches(std::string_view host, std::string_view domain);
// Section 5.1.4.
bool path_matches(std::string_view request_path, std::string_view cookie_path);
std::string default_path(std::string_view request_path);

}  // namespace zelto
