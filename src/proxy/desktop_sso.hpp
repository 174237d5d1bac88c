#pragma once
// The desktop sign-in: when the server offers it, the web application's provider sign-in moves
// from the window into the system browser, and comes back as a one-time code that the gateway
// trades for the session with a verifier only it knows (PKCE with S256).
//
// The helpers below; the interception, the callback and the wait page's routes follow once the
// gateway's request handling is in place.

#include <string>
#include <string_view>

namespace zelto {

// 32 random bytes as unpadded URL-safe base64: 43 characters.
std::string random_urlsafe_token();
// Every byte but ASCII letters, digits and "-_.~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// Unpadded URL-safe base64 of the SHA-256 of the verifier: the S256 challenge.
std::string s256_challenge(std::string_view verifier);
// A path inside the web application: starts with "/" and is not scheme-relative.
bool is_in_app_path(std::string_view path);

}  // namespace zelto
