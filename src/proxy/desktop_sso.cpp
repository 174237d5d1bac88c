#include "proxy/desktop_sso.hpp"

#include "platform/crypto.hpp"

namespace zelto {

std::string random_urlsafe_token() {
  const crypto::Bytes bytes = crypto::random_bytes(32);
  return crypto::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string s256_challenge(std::string_view verifier) { return crypto::base64url(crypto::sha256(verifier)); }

bool is_in_app_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // "//host" and "/\host" leave the site; browsers drop tabs and line breaks before parsing,
  // so "/\t/host" would too.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace zelto
