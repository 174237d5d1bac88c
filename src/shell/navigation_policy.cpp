/*
 * Decides what happens to an address by parsing it and comparing its scheme and origin with a
 * snapshot of the gateway. The main-window rules are tried in order and the first match fills the
 * decision; the new-window rules reuse that result and turn permission into a path for "main".
 * Nothing here acts: the caller loads, opens or clears what the decision names. The remaining
 * functions build the addresses and the escaped texts that the windows load or run.
 */
#include "shell/navigation_policy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace zelto {
namespace {

// The ASCII serialisation of the URL's origin; "null" for opaque origins.
std::string origin_text(const Url& url) {
  if (url.scheme() == "blob") {
    if (auto inner = Url::parse(url.path()); inner && inner->is_http()) return inner->origin();
    return "null";
  }
  if (url.has_authority() && (url.is_http() || url.scheme() == "ws" || url.scheme() == "wss" ||
                              url.scheme() == "ftp"))
    return url.origin();
  return "null";
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

std::string with_query(const Url& url) {
  std::string text = url.path();
  if (url.query()) text += "?" + *url.query();
  return text;
}

}  // namespace

std::string local_origin(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

bool has_local_origin(const Url& url, std::uint16_t port) { return origin_text(url) == local_origin(port); }

NavigationDecision main_navigation_policy(std::string_view url_text, const GatewayView& gateway) {
  NavigationDecision decision;
  const auto url = Url::parse(url_text);
  if (!url) return decision;  // nothing a view can load without a scheme
  const std::string& scheme = url->scheme();
  // Tested before the origin, so a blob made by a local page is allowed without ending the
  // external-navigation window.
  if (scheme == "blob" || scheme == "data" || scheme == "about") {
    decision.allow = true;
  } else if (has_local_origin(*url, gateway.port)) {
    decision.allow = true;
    // Reaching a local page ends the external-navigation window, except on these two prefixes,
    // which leave its deadline running.
    decision.clear_external = !url->path().starts_with("/api/auth/") && !url->path().starts_with("/__zelto/sso");
  } else if (gateway.server && url->has_authority() && same_origin(*url, *gateway.server)) {
    std::string path = with_query(*url);
    if (url->fragment()) path += "#" + *url->fragment();
    decision.navigate_main = std::move(path);
  } else if (gateway.external_allowed && url->is_http()) {
    decision.allow = true;
  } else if (url->is_http() || scheme == "mailto") {
    // Other schemes match no rule and leave the decision empty: refused, with no effect.
    decision.open_external = std::string(url_text);
  }
  return decision;
}

NavigationDecision main_new_window_policy(std::string_view url_text, const GatewayView& gateway) {
  // The effects for the system opener and the external deadline carry over unchanged.
  NavigationDecision decision = main_navigation_policy(url_text, gateway);
  if (decision.allow) {
    // The path goes behind the local origin whatever the URL's origin was: an address of the
    // about/data/blob kind runs on from the port and fails to parse, so nothing opens.
    const auto url = Url::parse(url_text);
    // The dereference is sound because `allow` is set only after this same text has parsed.
    decision.navigate_main = with_query(*url);
  }
  decision.allow = false;
  return decision;
}

MoodleNavigation moodle_navigation_policy(std::string_view url_text) {
  const auto url = Url::parse(url_text);
  if (!url) return MoodleNavigation::deny;
  const std::string& scheme = url->scheme();
  if (url->is_http() || scheme == "blob" || scheme == "data" || scheme == "about") return MoodleNavigation::allow;
  if (scheme == "mailto") return MoodleNavigation::open_external;
  if (scheme == "web+zelto" || scheme == "moodlemobile") return MoodleNavigation::sign_in_finished;
  return MoodleNavigation::deny;
}

std::string navigation_log_line(std::string_view url_text, bool allowed) {
  const char* verdict = allowed ? "allow" : "redirect/external";
  const auto url = Url::parse(url_text);
  if (!url) return fmt::format("navigation {} -> {}", url_text, verdict);
  // Query and fragment stay out of the log line for an address that parses.
  return fmt::format("navigation {}{} -> {}", origin_text(*url), url->path(), verdict);
}

std::optional<Url> main_target(std::uint16_t port, std::string_view path) {
  // The path is appended as text, so it needs its leading slash to keep it apart from the port.
  return Url::parse(local_origin(port) + std::string(path));
}

std::string quick_add_url(std::uint16_t port, const std::optional<std::string>& title) {
  std::string url = local_origin(port) + "/__zelto/quick-add";
  if (title) url += "?title=" + form_urlencode(*title);
  return url;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: "é" becomes "%C3%A9". Unsigned, so that bytes from 0x80 up
  // format as two hex digits.
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
               c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// JSON has been a subset of JavaScript since ES2019 (U+2028 and U+2029 included), which
// every WebKitGTK 4.1 speaks: the literal goes into a script as it is.
std::string json_string_literal(std::string_view text) { return json_text(nlohmann::json(text)); }

}  // namespace zelto
