#include "platform/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>
#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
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

}  // namespace

std::optional<Url> Url::parse(std::string_view raw) {
  auto prepared = prepare(strip(raw));
  if (!prepared) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*prepared);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& view = *parsed;

  Url url;
  url.scheme_ = ascii_lower(view.scheme());
  url.has_authority_ = view.has_authority();
  bool special = is_special(url.scheme_);
  if (url.has_authority_) {
    if (view.has_userinfo()) url.userinfo_ = std::string(view.encoded_userinfo()) + "@";
    if (view.host_type() == boost::urls::host_type::ipv6) url.host_ = ascii_lower(view.encoded_host_and_port().substr(0, view.encoded_host_and_port().find(']') + 1));
    else url.host_ = ascii_lower(view.encoded_host());
    if (view.has_port() && !view.port().empty()) {
      std::string_view digits = view.port();
      if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
      unsigned long number = std::strtoul(std::string(digits).c_str(), nullptr, 10);
      if (number > 65535) return std::nullopt;
      if (number != default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(number);
    }
  }
  if (special && (!url.has_authority_ || url.host_.empty())) return std::nullopt;

  url.path_ = std::string(view.encoded_path());
  if (special) url.path_ = url.path_.empty() ? "/" : remove_dot_segments(url.path_);
  if (view.has_query()) url.query_ = std::string(view.encoded_query());
  if (view.has_fragment()) url.fragment_ = std::string(view.encoded_fragment());

  url.text_ = url.scheme_ + ":";
  if (url.has_authority_) url.text_ += "//" + url.userinfo_ + url.host_ + (url.port_ ? fmt::format(":{}", *url.port_) : "");
  url.text_ += url.path_and_query();
  if (url.fragment_) url.text_ += "#" + *url.fragment_;
  return url;
}

std::uint16_t Url::port_or_default() const { return port_ ? *port_ : default_port(scheme_); }

std::string Url::origin() const {
  std::string text = scheme_ + "://" + host_;
  if (port_) text.append(":").append(std::to_string(*port_));
  return text;
}

std::string Url::path_and_query() const { return path_ + (query_ ? "?" + *query_ : ""); }

std::optional<std::string> Url::with_target(std::string_view target) const {
  if (!target.starts_with('/') || !has_authority_) return std::nullopt;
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
  auto built = boost::urls::parse_uri(text);
  if (!built || built->encoded_authority() != authority) return std::nullopt;
  return text;
}

}  // namespace zelto
