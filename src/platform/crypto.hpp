#pragma once
// Hashing, randomness, encodings and AES-256-GCM over OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::crypto {

using Bytes = std::vector<std::uint8_t>;

// Cryptographically secure bytes; aborts the process when the generator fails.
Bytes random_bytes(std::size_t count);

std::string hex_lower(std::string_view bytes);
inline std::string hex_lower(const Bytes& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Digits of either case; none for an odd length or a non-digit.
std::optional<Bytes> hex_decode(std::string_view text);

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256_hex(std::string_view data);

std::string base64(std::string_view bytes);  // standard, padded
// Standard alphabet in canonical form only: padded to a multiple of four, "=" only at the end,
// the spare bits of the last character zero, nothing else (no white space, no "-" or "_").
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url(std::string_view bytes);  // URL-safe, no padding

std::string uuid_v4();

// 12-byte nonce, ciphertext, 16-byte tag appended; no associated data.
std::optional<std::string> aes256gcm_encrypt(const Bytes& key, std::string_view nonce, std::string_view plaintext);
// `sealed` is ciphertext followed by the tag. None when the tag does not verify.
std::optional<std::string> aes256gcm_decrypt(const Bytes& key, std::string_view nonce, std::string_view sealed);

}  // namespace zelto::crypto
