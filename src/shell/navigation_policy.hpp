#pragma once
// What the windows' web views may load, as pure functions of the URL and the gateway's
// state, so every rule is tested without a display. The window code applies the effects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace zelto {

// What the navigation rules need to know of the gateway at the time of one decision.
struct GatewayView {
  std::uint16_t port = 0;
  std::optional<Url> server;      // the configured server, none without one
  bool external_allowed = false;  // the external-navigation deadline runs
};

struct NavigationDecision {
  bool allow = false;
  bool clear_external = false;               // end the external-navigation window
  std::optional<std::string> navigate_main;  // in-app path to load in "main", later
  std::optional<std::string> open_external;  // URL text for the system opener
  bool operator==(const NavigationDecision&) const = default;
};

// "http://127.0.0.1:{port}", no closing slash.
std::string local_origin(std::uint16_t port);
// Exactly the local origin: other loopback spellings do not count.
bool has_local_origin(const Url& url, std::uint16_t port);

// Window "main", for every address it is about to load. `url_text` is what the view asked for.
NavigationDecision main_navigation_policy(std::string_view url_text, const GatewayView& gateway);
// Window "main", for a new-window request: never a window; an allowed address opens in "main".
NavigationDecision main_new_window_policy(std::string_view url_text, const GatewayView& gateway);

enum class MoodleNavigation { allow, open_external, sign_in_finished, deny };
MoodleNavigation moodle_navigation_policy(std::string_view url_text);

// The DEBUG record of a main-window decision: "navigation http://127.0.0.1:1/w/1 -> allow".
std::string navigation_log_line(std::string_view url_text, bool allowed);

// The URL window "main" goes to for an in-app path, none when the text does not parse.
std::optional<Url> main_target(std::uint16_t port, std::string_view path);

// The quick-add page, with "?title=" form-encoded when a title is given.
std::string quick_add_url(std::uint16_t port, const std::optional<std::string>& title);

// application/x-www-form-urlencoded: space → "+", A-Z a-z 0-9 * - . _ kept, other bytes %XX.
std::string form_urlencode(std::string_view text);

// One JSON string literal: only '"', '\\' and U+0000–U+001F escaped, invalid UTF-8 as U+FFFD;
// everything else as is.
std::string json_string_literal(std::string_view text);

}  // namespace zelto
