#include "platform/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>
#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/ascii.hpp"

namespace zelto {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// Leading and trailing spaces and control characters go, as do tabs and newlines inside.
std::string strip(std::string_view text) {
  auto junk = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && junk(text.front())) text.remove_prefix(1);
  while (!text.empty() && junk(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Bytes a browser would escape before sending: non-ASCII and a few ASCII characters.
bool is_unsafe(unsigned char c) {
  return c >= 0x80 || c <= 0x20 || std::string_view("\"<>`{}|^").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape_unsafe(std::string_view part) {
  std::string out;
  for (unsigned char c : part) {
    if (is_unsafe(c))
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// International host names become their ASCII (punycode) form; none when not a valid name.
std::optional<std::string> ascii_host(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) return std::string(host);
  std::string input(host);
  char* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), reinterpret_cast<uint8_t**>(&output),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(output);
  idn2_free(output);
  return result;
}

// Splits "scheme://authority/rest" so the host can be made ASCII and the rest escaped
// before the strict parser sees it.
std::optional<std::string> prepare(std::string text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::size_t rest_at = colon + 1;
  std::string authority;
  bool has_authority = text.compare(rest_at, 2, "//") == 0;
  if (has_authority) {
    auto start = rest_at + 2;
    auto end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    authority = text.substr(start, end - start);
    rest_at = end;
    auto at = authority.rfind('@');
    std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
    std::string hostport = authority.substr(userinfo.size());
    std::string host = hostport, port;
    if (!hostport.starts_with("[")) {
      auto port_colon = hostport.rfind(':');
      if (port_colon != std::string::npos) {
        host = hostport.substr(0, port_colon);
        port = hostport.substr(port_colon);
        if (!std::all_of(port.begin() + 1, port.end(), ::isdigit)) return std::nullopt;
      }
    }
    auto ascii = ascii_host(host);
    if (!ascii) return std::nullopt;
    authority = escape_unsafe(userinfo) + *ascii + port;
  }
  // Nothing to escape and an ASCII host (the usual case): the text stands as it is.
  if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return is_unsafe(c); })) return text;
  return text.substr(0, colon + 1) + (has_authority ? "//" + authority : "") + escape_unsafe(text.substr(rest_at));
}

// "/a/./b/../c" → "/a/c", keeping a trailing "/" where a dot segment ended the path.
std::string remove_dot_segments(std::string_view path) {
  // Without a "." (or an escape that could spell one) there is no dot segment.
  if (path.starts_with('/') && path.find_first_of(".%") == std::string_view::npos) return std::string(path);
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(pos, next - pos);
    std::string low = ascii_lower(segment);
    bool last = next == path.size();
    if (low == "." || low == "%2e") {
      trailing = last;
    } else if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(segment);
      trailing = false;
    }
    pos = next + 1;
  }
  std::string result;
  for (auto segment : out) result += "/" + std::string(segment);
  if (trailing || result.empty()) result += "/";
  return result;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A "%" that does not start an escape stands for itself.
std::string escape_stray_percent(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    bool starts_escape = i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]);
    if (part[i] == '%' && !starts_escape) out += "%25";
    else out += part[i];
  }
  return out;
}

// Characters of a plain URL's host, path and query: none needs escaping, none is "%", and
// none ends the part it stands in but "/" and "?".
constexpr bool is_plain_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
constexpr auto kPlainPathChars = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) table[c] = true;
  for (int c = 0; c < 256; ++c) table[c] = table[c] || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return table;
}();
bool is_plain_path_char(char c) { return kPlainPathChars[static_cast<unsigned char>(c)]; }

// Where the plain path at the start of `rest` ends (at its "?" or its end), or none unless all
// of `rest` is a plain path and, after a "?", a plain query.
std::optional<std::size_t> plain_path_end(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && is_plain_path_char(rest[i])) ++i;
  const std::size_t end = i;
  if (i < rest.size()) {
    if (rest[i] != '?') return std::nullopt;
    while (++i < rest.size())
      if (!is_plain_path_char(rest[i]) && rest[i] != '?') return std::nullopt;
  }
  return end;
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
  unsigned number = 0;
  for (char c : digits) number = number * 10 + static_cast<unsigned>(c - '0');
  if (number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

}  // namespace

std::optional<PlainUrl> split_plain_url(std::string_view text) {
  PlainUrl url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  url.scheme = text.substr(0, scheme_end);
  if (!is_special(url.scheme)) return std::nullopt;
  std::size_t i = scheme_end + 3, start = i;
  while (i < text.size() && is_plain_host_char(text[i])) ++i;
  url.host = text.substr(start, i - start);
  if (url.host.empty()) return std::nullopt;
  if (i < text.size() && text[i] == ':') {
    start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    url.port = text.substr(start, i - start);
    if (url.port.empty()) return std::nullopt;
  }
  if (i < text.size() && text[i] != '/' && text[i] != '?') return std::nullopt;
  const std::string_view rest = text.substr(i);
  auto path_end = plain_path_end(rest);
  if (!path_end) return std::nullopt;
  url.path = rest.substr(0, *path_end);
  if (*path_end < rest.size()) url.query = rest.substr(*path_end + 1);
  return url;
}

std::optional<Url> Url::parse(std::string_view raw) {
  Url url;
  std::optional<std::string> prepared;  // what `path` points into, when not `raw`
  std::string_view path;
  bool special;
  if (auto plain = split_plain_url(raw)) {
    // What the full parser would make of it, without the copies.
    url.scheme_ = plain->scheme;
    url.has_authority_ = true;
    url.host_ = plain->host;
    if (!plain->port.empty()) {
      auto number = port_number(plain->port);
      if (!number) return std::nullopt;
      if (*number != default_port(url.scheme_)) url.port_ = *number;
    }
    special = true;
    path = plain->path;
    if (plain->query) url.query_ = std::string(*plain->query);
  } else {
    prepared = prepare(strip(raw));
    if (!prepared) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*prepared);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;

    url.scheme_ = ascii_lower(view.scheme());
    url.has_authority_ = view.has_authority();
    special = is_special(url.scheme_);
    if (url.has_authority_) {
      if (view.has_userinfo()) url.userinfo_ = std::string(view.encoded_userinfo()) + "@";
      if (view.host_type() == boost::urls::host_type::ipv6) url.host_ = ascii_lower(view.encoded_host_and_port().substr(0, view.encoded_host_and_port().find(']') + 1));
      else url.host_ = ascii_lower(view.encoded_host());
      if (view.has_port() && !view.port().empty()) {
        auto number = port_number(view.port());
        if (!number) return std::nullopt;
        if (*number != default_port(url.scheme_)) url.port_ = *number;
      }
    }
    if (special && (!url.has_authority_ || url.host_.empty())) return std::nullopt;
    path = view.encoded_path();
    if (view.has_query()) url.query_ = std::string(view.encoded_query());
    if (view.has_fragment()) url.fragment_ = std::string(view.encoded_fragment());
  }

  if (special) url.path_ = path.empty() ? "/" : remove_dot_segments(path);
  else url.path_ = path;

  std::string& text = url.text_;
  text.reserve(url.scheme_.size() + url.userinfo_.size() + url.host_.size() + url.path_.size() + 16 +
               (url.query_ ? url.query_->size() : 0) + (url.fragment_ ? url.fragment_->size() : 0));
  text.append(url.scheme_).append(":");
  if (url.has_authority_) {
    text.append("//").append(url.userinfo_).append(url.host_);
    if (url.port_) text.append(":").append(std::to_string(*url.port_));
  }
  text.append(url.path_);
  if (url.query_) text.append("?").append(*url.query_);
  if (url.fragment_) text.append("#").append(*url.fragment_);
  return url;
}

std::uint16_t Url::port_or_default() const { return port_ ? *port_ : default_port(scheme_); }

std::string Url::origin() const {
  std::string text;
  append_origin(text, 0);
  return text;
}

void Url::append_origin(std::string& text, std::size_t more) const {
  text.reserve(text.size() + scheme_.size() + host_.size() + 9 + more);
  text.append(scheme_).append("://").append(host_);
  if (port_) text.append(":").append(std::to_string(*port_));
}

std::string Url::path_and_query() const { return path_ + (query_ ? "?" + *query_ : ""); }

std::optional<std::string> Url::with_target(std::string_view target) const {
  if (!target.starts_with('/') || !has_authority_) return std::nullopt;
  // A path and query of plain characters only, as the page's requests mostly are, come out of
  // the escaping below as they are; after the origin, starting with "/" and holding no "#",
  // they cannot reach the authority.
  if (plain_path_end(target)) {
    std::string text;
    append_origin(text, target.size());
    text.append(target);
    return text;
  }
  const std::string origin_text = origin();
  // The origin's authority is what follows its "scheme://".
  const std::string_view authority = std::string_view(origin_text).substr(scheme_.size() + 3);
  // Escaped by the URL library, so the path and the query hold only their own characters: the
  // authority ends at the path's first "/" whatever follows. (Its path setter would turn a
  // leading "//" into "/.//".)
  static constexpr auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars("/%");
  static constexpr auto kQueryChars = boost::urls::pchars + boost::urls::grammar::lut_chars("/?%");
  auto query_at = target.find('?');
  std::string text = origin_text + boost::urls::encode(escape_stray_percent(target.substr(0, query_at)), kPathChars);
  if (query_at != std::string_view::npos) {
    text += '?';
    text += boost::urls::encode(escape_stray_percent(target.substr(query_at + 1)), kQueryChars);
  }
  std::string_view built_authority;
  if (auto plain = split_plain_url(text)) {
    const auto& last = plain->port.empty() ? plain->host : plain->port;
    built_authority = std::string_view(plain->host.data(), last.data() + last.size() - plain->host.data());
  } else if (auto built = boost::urls::parse_uri(text)) {
    built_authority = built->encoded_authority();
  } else {
    return std::nullopt;
  }
  if (built_authority != authority) return std::nullopt;
  return text;
}

}  // namespace zelto
