#pragma once
// An absolute URL in the normalised form the client relies on: lower-case scheme and host
// (international names in their ASCII form), the scheme's default port dropped, "/" as the
// path of an http(s) URL without one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class Url {
 public:
  // None unless `text` is an absolute URL (scheme ":" ...), after trimming no white space.
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // "https"
  const std::string& host() const { return host_; }      // "tasks.example.org", "[::1]"
  std::optional<std::uint16_t> port() const { return port_; }  // none when default or absent
  std::uint16_t port_or_default() const;                       // 443 for https, 80 for http, 0 unknown
  const std::string& path() const { return path_; }            // percent-escapes kept as given
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_authority() const { return has_authority_; }
  bool is_http() const { return scheme_ == "http" || scheme_ == "https"; }

  // "scheme://host[:port]" — the ASCII serialisation of the origin, no trailing "/".
  std::string origin() const;
  // Path and query: "/api/boards/7?view=list".
  std::string path_and_query() const;
  // This URL's scheme and authority with the path and query of an origin-form request target
  // ("/api/boards/7?view=list"); none when `target` does not start with "/". Bytes that may
  // not stand in a path or query are percent-escaped and escapes already there kept, so
  // nothing in `target` can reach the authority.
  std::optional<std::string> with_target(std::string_view target) const;
  // The whole normalised URL.
  const std::string& str() const { return text_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  // origin() at the end of `text`, with room for `more` bytes after it.
  void append_origin(std::string& text, std::size_t more) const;

  std::string scheme_, userinfo_, host_, path_, text_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> query_, fragment_;
  bool has_authority_ = false;
};

// The parts of an http(s) or ws(s) URL in the plain form the client builds itself
// ("http://127.0.0.1:8080/api/boards/7?view=list"): lower-case scheme and host name, no user
// part, no escapes, no fragment. None for anything else, which takes the full parser; what it
// gives is what the full parser finds. Every forwarded request's URL is parsed more than once:
// this keeps that cheap.
struct PlainUrl {
  std::string_view scheme, host;
  std::string_view port;  // digits; empty when none
  std::string_view path;  // empty or starting with "/"
  std::optional<std::string_view> query;  // without "?"
};
std::optional<PlainUrl> split_plain_url(std::string_view text);

}  // namespace zelto
