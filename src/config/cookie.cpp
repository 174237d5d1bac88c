/*
 * Reads a Set-Cookie value into a SetCookie and writes it back as text, converts the dates that
 * cookies and records carry, and decides whether a cookie's domain and path cover a request.
 * parse_set_cookie first refuses text with control characters or bad UTF-8, then splits at
 * semicolons and hands Expires to parse_cookie_date and Max-Age to parse_max_age. Both date
 * parsers only pick out numbers and leave the calendar and clock checks to make_time. The
 * functions share no state.
 */
#include "config/cookie.hpp"

#include <arpa/inet.h>

#include <array>
#include <limits>
#include <vector>

#include "platform/ascii.hpp"

namespace zelto {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

bool is_utf8(std::string_view s) {
  // The smallest code point that needs 0, 1, 2 or 3 continuation bytes, indexed by extra. It
  // catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3f);
    }
    // Surrogates and values above 0x10ffff fit the bit pattern but are not valid UTF-8.
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Digits only, optionally after one "-"; saturates instead of overflowing.
std::optional<std::int64_t> parse_max_age(std::string_view v) {
  bool negative = !v.empty() && v.front() == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    // Below max / 10, n * 10 + 9 still fits. Once n has reached the maximum this test stays false,
    // so further digits keep it there, and negating the maximum cannot overflow either.
    if (n < std::numeric_limits<std::int64_t>::max() / 10) n = n * 10 + (c - '0');
    else n = std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -n : n;
}

std::optional<Seconds> make_time(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // date.ok() knows the month lengths and leap years, so 31 April is refused and not carried over
  // into May.
  if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  return Seconds(sys_days(date)) + hours(hour) + minutes(minute) + std::chrono::seconds(second);
}

// The colon, 0x3a, is left out of these ranges, as are digits and letters, so that 08:49:37 stays
// one token for match_time.
bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// 1*max DIGIT at the start of `t`, then nothing or a non-digit. Returns the value and its length.
std::optional<std::pair<int, std::size_t>> leading_number(std::string_view t, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  int value = 0;
  while (n < t.size() && is_digit(t[n])) {
    // One digit more than max fails the whole match and does not cut it short: 1994 is no day of
    // two digits and remains free to be the year.
    if (n == max) return std::nullopt;
    value = value * 10 + (t[n] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  return std::pair{value, n};
}

struct Clock3 {
  int hour, minute, second;
};

// Takes one or two digits per field and ignores what follows the seconds. Ranges are not checked
// here: 99:00:00 matches, and make_time then refuses the date.
std::optional<Clock3> match_time(std::string_view t) {
  int fields[3];
  for (int i = 0; i < 3; ++i) {
    auto number = leading_number(t, 1, 2);
    if (!number) return std::nullopt;
    fields[i] = number->first;
    t.remove_prefix(number->second);
    if (i < 2) {
      if (t.empty() || t.front() != ':') return std::nullopt;
      t.remove_prefix(1);
    }
  }
  return Clock3{fields[0], fields[1], fields[2]};
}

std::optional<unsigned> match_month(std::string_view t) {
  static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, in either case, so "November" matches as "nov" does.
  if (t.size() < 3) return std::nullopt;
  for (unsigned i = 0; i < names.size(); ++i)
    if (iequals_ascii(t.substr(0, 3), names[i])) return i + 1;
  return std::nullopt;
}

}  // namespace

std::optional<SetCookie> parse_set_cookie(std::string_view text) {
  if (has_control(text) || !is_utf8(text)) return std::nullopt;
  auto semicolon = text.find(';');
  std::string_view pair = text.substr(0, semicolon);
  // The first equals sign splits the pair, so a=b=c has the name a and the value b=c. The name
  // must not be empty; the value may be.
  auto equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  SetCookie cookie;
  cookie.name = trim_blanks(pair.substr(0, equals));
  cookie.value = trim_blanks(pair.substr(equals + 1));
  if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxNameValue) return std::nullopt;

  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view av = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto eq = av.find('=');
    std::string_view name = trim_blanks(av.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_blanks(av.substr(eq + 1));
    // An attribute that is too long is skipped alone; the cookie and its other attributes stand.
    if (value.size() > kMaxAttributeValue) continue;
    if (iequals_ascii(name, "expires")) {
      // An unreadable date leaves an earlier Expires in place. Among readable ones the last wins,
      // as for Max-Age.
      if (auto date = parse_cookie_date(value)) cookie.expires = date;
    } else if (iequals_ascii(name, "max-age")) {
      if (auto age = parse_max_age(value)) cookie.max_age = age;
    } else if (iequals_ascii(name, "domain")) {
      // An empty Domain is ignored and keeps an earlier one, while a lone "." clears it.
      // ".Example.org" is stored as example.org, the form domain_matches compares with.
      if (value.empty()) continue;
      if (value.front() == '.') value.remove_prefix(1);
      if (value.empty()) cookie.domain.reset();
      else cookie.domain = ascii_lower(value);
    } else if (iequals_ascii(name, "path")) {
      // A Path that does not begin with a slash also clears an earlier Path, so the last one
      // decides.
      if (value.empty() || value.front() != '/') cookie.path.reset();
      else cookie.path = std::string(value);
    } else if (iequals_ascii(name, "secure")) {
      cookie.secure = true;
    } else if (iequals_ascii(name, "httponly")) {
      cookie.http_only = true;
    } else if (iequals_ascii(name, "samesite")) {
      // Stored in the spelling of this list whatever case came in; an unknown value changes
      // nothing.
      for (std::string_view known : {"Strict", "Lax", "None"})
        if (iequals_ascii(value, known)) cookie.same_site = std::string(known);
    }
  }
  return cookie;
}

std::string to_set_cookie_text(const SetCookie& c) {
  // Absent attributes are left out, so that parse_set_cookie reads this text back with the same
  // fields unset.
  std::string out = c.name + "=" + c.value;
  if (c.http_only) out += "; HttpOnly";
  if (c.same_site) out += "; SameSite=" + *c.same_site;
  if (c.secure) out += "; Secure";
  if (c.path) out += "; Path=" + *c.path;
  if (c.domain) out += "; Domain=" + *c.domain;
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age);
  if (c.expires) out += "; Expires=" + format_http_date(*c.expires);
  return out;
}

std::optional<Seconds> parse_cookie_date(std::string_view text) {
  std::optional<Clock3> time;
  std::optional<int> day, year;
  std::optional<unsigned> month;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    // Delimiters at the end of the text leave an empty last token.
    if (token.empty()) continue;
    // Each token goes to the first field still open that it fits, tried as time, day, month, year.
    // In "Sun, 06 Nov 1994 08:49:37 GMT", 06 becomes the day, so 1994 is left for the year; Sun
    // and GMT fit nothing and are passed over.
    if (!time && (time = match_time(token))) continue;
    if (!day) {
      if (auto n = leading_number(token, 1, 2)) {
        day = n->first;
        continue;
      }
    }
    if (!month && (month = match_month(token))) continue;
    if (!year) {
      if (auto n = leading_number(token, 2, 4)) year = n->first;
    }
  }
  if (!time || !day || !month || !year) return std::nullopt;
  // Two-digit years: 94 becomes 1994 and 25 becomes 2025. Three-digit years stay as they are and
  // fail the 1601 limit below.
  if (*year >= 70 && *year <= 99) *year += 1900;
  else if (*year <= 69) *year += 2000;
  if (*year < 1601 || *day < 1 || *day > 31) return std::nullopt;
  return make_time(*year, *month, static_cast<unsigned>(*day), time->hour, time->minute, time->second);
}

std::string format_http_date(Seconds time) {
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so the clock part is never negative before 1970: one second
  // before the epoch gives Wed, 31 Dec 1969 23:59:59. The fixed name tables keep the text
  // independent of the locale.
  auto day = floor<std::chrono::days>(time);
  year_month_day date(day);
  hh_mm_ss clock(time - day);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                weekdays[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

std::string format_rfc3339_utc(Seconds time) {
  auto day = floor<std::chrono::days>(time);
  year_month_day date(day);
  hh_mm_ss clock(time - day);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

std::optional<Seconds> parse_rfc3339(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // Checks the length before any digit is read. Once the seconds at 17 and 18 are found, the
    // separators tested below are in range too.
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (!is_digit(t[k])) return std::nullopt;
      v = v * 10 + (t[k] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A fraction needs at least one digit and is dropped, not rounded: 07.9 seconds reads as 7.
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    // The minutes found at i + 4 prove that t[i + 3] exists, so the colon is tested after them.
    if (!oh || !om || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // A leap second reads as the second before it.
  auto local = make_time(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day), *hour, *minute,
                         *second == 60 ? 59 : *second);
  if (!local) return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return *local - minutes(offset);
}

// The year 1601 is also the first that parse_cookie_date accepts, and 9999 the last that fits the
// four digits both parsers read.
Seconds earliest_time() { return Seconds(sys_days(year_month_day{std::chrono::year(1601), January, 1d})); }
Seconds latest_time() {
  return Seconds(sys_days(year_month_day{std::chrono::year(9999), December, 31d})) + hours(23) + minutes(59) +
         std::chrono::seconds(59);
}

// Compares bytes, so host must be in lower case like the stored domain. The dot before the suffix
// is required: app.example.org matches example.org, myexample.org does not.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (domain.empty() || host.size() <= domain.size() || !host.ends_with(domain) ||
      host[host.size() - domain.size() - 1] != '.')
    return false;
  if (host.front() == '[') return false;  // IPv6 literal
  std::string h(host);
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) != 1;
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  // A prefix that is not equal is shorter, so the index is in range. /docs covers /docs/web but
  // not /docsweb.
  return request_path.starts_with(cookie_path) &&
         (cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/');
}

std::string default_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return "/";
  // Cuts at the last slash: /a/b gives /a, and /a gives the root.
  auto last = request_path.rfind('/');
  if (last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

}  // namespace zelto
