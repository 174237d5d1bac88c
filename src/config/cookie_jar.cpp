/*
 * Keeps cookies in one flat vector, scanned in full both when an answer sets cookies and when a
 * request asks for them. Setting binds each parsed value to the request URL, replaces the entry it
 * matches and then trims to the limits; asking filters by expiry, scheme, host and path and joins
 * what is left. Two counters order the entries: next_created_ for their place in the header,
 * next_use_ for eviction. Methods ending in _locked need mutex_ held by the caller, and it is not
 * recursive.
 */
#include "config/cookie_jar.hpp"

#include <libpsl.h>

#include <algorithm>

#include "platform/url.hpp"

namespace zelto {
namespace {

bool is_cookie_scheme(const Url& url) {
  return url.is_http() || url.scheme() == "ws" || url.scheme() == "wss";
}
bool is_secure_scheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

// Cookies of a public suffix ("com", "co.uk") would reach every site below it.
bool is_public_suffix(const std::string& domain) {
  // Loaded on the first call and kept for the life of the process.
  static const psl_ctx_t* psl = psl_latest(nullptr);
  return psl && psl_is_public_suffix(psl, domain.c_str());
}

// Returns a reference that outlives the call, so root has to be static: cookie_header_for keeps a
// view of it.
const std::string& path_of(const Url& url) {
  static const std::string root = "/";
  return url.path().empty() ? root : url.path();
}

}  // namespace

Seconds CookieJar::system_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

CookieJar::CookieJar(Clock clock) : clock_(std::move(clock)) {}

// Parsing and the clock call happen before the lock is taken. The lock then spans all values of
// the answer, so another thread sees none or all of them, and all are judged against the same
// time.
void CookieJar::store(const std::string& url_text, const std::vector<std::string>& set_cookie_values) {
  auto url = Url::parse(url_text);
  if (!url || !is_cookie_scheme(*url) || url->host().empty()) return;
  std::vector<SetCookie> parsed;
  for (const auto& text : set_cookie_values)
    if (auto one = parse_set_cookie(text)) parsed.push_back(std::move(*one));
  Seconds now = clock_();
  std::lock_guard lock(mutex_);
  for (const auto& one : parsed) store_locked(*url, one, now);
}

void CookieJar::store_locked(const Url& url, const SetCookie& parsed, Seconds now) {
  Cookie cookie;
  cookie.raw = parsed;
  const std::string& host = url.host();
  if (parsed.domain && is_public_suffix(*parsed.domain)) {
    if (*parsed.domain != host) return;
    // Example: host "github.io" sending Domain=github.io gets a cookie for itself alone. Resetting
    // the raw attribute selects the host-only branch below and keeps Domain out of the saved text.
    cookie.raw.domain.reset();  // a host that is itself a suffix keeps a host-only cookie
  }
  if (cookie.raw.domain) {
    if (!domain_matches(host, *cookie.raw.domain)) return;
    cookie.domain = *cookie.raw.domain;
    cookie.host_only = false;
  } else {
    cookie.domain = host;
    cookie.host_only = true;
  }
  cookie.path_from_attribute = parsed.path.has_value();
  cookie.path = parsed.path ? *parsed.path : default_path(path_of(url));

  if (parsed.max_age) {
    // Max-Age wins over Expires; saturate far beyond any date the session file can hold.
    auto delta = std::clamp<std::int64_t>(*parsed.max_age, 0, std::int64_t{1} << 40);
    // Zero or negative Max-Age is clamped to 0 and becomes the earliest time, so the cookie counts
    // as expired whatever the clock says. Large values end at latest_time().
    cookie.expires = delta == 0 ? earliest_time() : std::min(now + std::chrono::seconds(delta), latest_time());
  } else if (parsed.expires) {
    cookie.expires = parsed.expires;
  }

  // host_only is not part of the identity: a cookie with Domain=example.com replaces a host-only
  // one of example.com with the same name and path.
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
    return old.name() == cookie.name() && old.domain == cookie.domain && old.path == cookie.path;
  });
  if (same != cookies_.end()) {
    // A replacement inherits the creation number, so updating a value does not move the cookie
    // within the header.
    cookie.created = same->created;
    cookies_.erase(same);
  } else {
    cookie.created = next_created_++;
  }
  // Must come after the erase above: the old entry is gone by now, and leaving here is what makes
  // an expired cookie a deletion.
  if (cookie.expired_at(now)) return;  // a deletion
  cookie.last_used = next_use_++;
  // Copied first, because the move on the next line empties the cookie's own string.
  const std::string domain = cookie.domain;
  cookies_.push_back(std::move(cookie));
  evict_locked(domain, now);
}

// Call after adding an entry. The new one holds the highest last_used, so it is the last candidate
// for removal among unexpired cookies.
void CookieJar::evict_locked(const std::string& domain, Seconds now) {
  auto trim = [&](auto&& counted, std::size_t limit) {
    std::size_t count = std::count_if(cookies_.begin(), cookies_.end(), counted);
    if (count <= limit) return;
    std::erase_if(cookies_, [&](const Cookie& c) { return counted(c) && c.expired_at(now); });
    count = std::count_if(cookies_.begin(), cookies_.end(), counted);
    // Each round drops the counted entry with the smallest last_used. With 51 live cookies on a
    // domain and a limit of 50, one round runs.
    for (; count > limit; --count) {
      auto oldest = cookies_.end();
      for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
        if (counted(*it) && (oldest == cookies_.end() || it->last_used < oldest->last_used)) oldest = it;
      }
      cookies_.erase(oldest);
    }
  };
  trim([&](const Cookie& c) { return c.domain == domain; }, kCookiesPerDomain);
  trim([](const Cookie&) { return true; }, kCookies);
}

std::string CookieJar::cookie_header_for(const std::string& url_text) const {
  // Every forwarded request asks, nearly always with a plain URL of the client's own making:
  // its host and path are read where they stand. A path with a dot may hold dot segments.
  std::optional<Url> url;
  // Both views point into url_text or into `url`, which is declared outside the branches so that
  // they stay valid until the end.
  std::string_view host, path;
  bool secure;
  if (auto plain = split_plain_url(url_text); plain && plain->path.find('.') == std::string_view::npos) {
    host = plain->host;
    path = plain->path.empty() ? std::string_view("/") : plain->path;
    secure = is_secure_scheme(plain->scheme);
  } else {
    url = Url::parse(url_text);
    if (!url || !is_cookie_scheme(*url)) return {};
    host = url->host();
    path = path_of(*url);
    secure = is_secure_scheme(url->scheme());
  }
  Seconds now = clock_();

  // Pointers into cookies_ hold only while nothing is added or erased, so the lock must stay until
  // the header is built.
  std::vector<Cookie*> matches;
  std::lock_guard lock(mutex_);
  for (auto& c : cookies_) {
    if (c.expired_at(now) || (c.raw.secure && !secure)) continue;
    if (c.host_only ? host != c.domain : !domain_matches(host, c.domain)) continue;
    if (!path_matches(path, c.path)) continue;
    matches.push_back(&c);
  }
  // Example: a cookie for "/docs/api" precedes one for "/docs"; two for "/docs" go in order of
  // creation, which makes the result deterministic.
  std::sort(matches.begin(), matches.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string header;
  for (Cookie* c : matches) {
    c->last_used = next_use_++;
    if (!header.empty()) header += "; ";
    header.append(c->name()).append("=").append(c->value());
  }
  return header;
}

void CookieJar::clear() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::vector<Cookie> CookieJar::cookies() const {
  std::lock_guard lock(mutex_);
  auto out = cookies_;
  // Replacements move entries within the vector, so its own order is not that of creation. Saving
  // in this order lets a later load number the cookies in the same sequence.
  std::sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) { return a.created < b.created; });
  return out;
}

void CookieJar::insert(Cookie cookie) {
  std::lock_guard lock(mutex_);
  insert_locked(std::move(cookie));
}

void CookieJar::insert_locked(Cookie cookie) {
  cookie.last_used = next_use_++;
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
    return old.name() == cookie.name() && old.domain == cookie.domain && old.path == cookie.path;
  });
  if (same != cookies_.end()) {
    // Overwritten in place; the number of cookies is unchanged, so no eviction is needed.
    cookie.created = same->created;
    *same = std::move(cookie);
    return;
  }
  cookie.created = next_created_++;
  const std::string domain = cookie.domain;
  cookies_.push_back(std::move(cookie));
  // The clock runs with mutex_ held here, so a Clock must not call back into this jar.
  evict_locked(domain, clock_());
}

}  // namespace zelto
