#pragma once
// The process's one cookie store (RFC 6265), shared by the HTTP client, the WebSocket clients
// and the session files behind one mutex.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/cookie.hpp"

namespace zelto {

class Url;

class CookieJar {
 public:
  using Clock = std::function<Seconds()>;
  static Seconds system_now();

  explicit CookieJar(Clock clock = system_now);
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // RFC 6265's least limits (section 6.1), which the store keeps: a server cannot grow it, or
  // the session file, without bound.
  static constexpr std::size_t kCookiesPerDomain = 50;
  static constexpr std::size_t kCookies = 3000;

  // The Set-Cookie values of one answer to `url`. A value the store must ignore (malformed, too
  // big, a Domain the host does not match, a public suffix) changes nothing; an expired one
  // removes the cookie it replaces. Past a limit, expired cookies go first, then the least
  // recently set or sent.
  void store(const std::string& url, const std::vector<std::string>& set_cookie_values);
  // "a=1; b=2" for the unexpired cookies that match `url`, longest path first; "" when none.
  std::string cookie_header_for(const std::string& url) const;
  void clear();

  Seconds now() const { return clock_(); }

  // Every cookie, expired ones included, oldest first.
  std::vector<Cookie> cookies() const;
  // Adds a loaded cookie, replacing one of the same name, domain and path; the limits apply.
  void insert(Cookie cookie);

 private:
  void store_locked(const Url& url, const SetCookie& parsed, Seconds now);
  void insert_locked(Cookie cookie);
  void evict_locked(const std::string& domain, Seconds now);

  Clock clock_;
  mutable std::mutex mutex_;
  // Mutable: sending a cookie counts as a use of it.
  mutable std::vector<Cookie> cookies_;
  std::uint64_t next_created_ = 1;
  mutable std::uint64_t next_use_ = 1;
};

}  // namespace zelto
