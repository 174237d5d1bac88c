/*
 * Wraps OpenSSL's generator, SHA-256, base64 and AES-256-GCM in functions that take and return
 * owned strings or byte vectors. Each call stands alone: nothing is shared between them but a
 * constant decoding table. Malformed text, wrong sizes and failed cipher steps come back as
 * nullopt, while a failing random generator ends the process. The hex and URL-safe forms build on
 * the simpler functions here, and so does the UUID.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "platform/ascii.hpp"

namespace zelto::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
constexpr int kTagSize = 16;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The value of a character of the standard alphabet, -1 for any other byte.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> values{};
  // Filled before the alphabet goes in, because 0 is a real value, that of 'A', and cannot mark a
  // byte outside it.
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return values;
}();

int base64_value(unsigned char c) { return kBase64Values[c]; }

}  // namespace

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  // The vector starts zeroed, so going on after a failure would hand out predictable bytes. A
  // count of 0 skips the generator.
  if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) std::abort();
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 << 4 | 15 = 79. Empty text never gets here and yields an empty vector, not
    // nullopt.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(u8(data), data.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator; the
  // returned n leaves it out.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::size_t whole = (text.size() - pad) / 4;  // groups of four without padding
  // The exact decoded length: "TQ==" gives 1 * 3 - 2 = 1 byte. Empty text passes through as an
  // empty result.
  std::string out((text.size() / 4) * 3 - pad, '\0');
  char* to = out.data();
  const unsigned char* from = u8(text);
  for (std::size_t g = 0; g < whole; ++g, from += 4, to += 3) {
    int a = base64_value(from[0]), b = base64_value(from[1]), c = base64_value(from[2]), d = base64_value(from[3]);
    // A single -1 makes the whole OR negative, so one test covers all four characters.
    if ((a | b | c | d) < 0) return std::nullopt;  // '=' inside, white space, the URL-safe letters
    const std::uint32_t group = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    to[0] = static_cast<char>(group >> 16);
    to[1] = static_cast<char>(group >> 8 & 0xff);
    to[2] = static_cast<char>(group & 0xff);
  }
  // The last group's spare low bits must be zero: otherwise two texts would mean one value.
  if (pad == 2) {
    int a = base64_value(from[0]), b = base64_value(from[1]);
    // "TQ==" has values 19 and 16 and decodes to 19 << 2 | 1 = 77, 'M'. "TR==" would give the same
    // byte, but its 17 leaves a low bit set and is refused.
    if ((a | b) < 0 || (b & 0x0f)) return std::nullopt;
    to[0] = static_cast<char>(a << 2 | b >> 4);
  } else if (pad == 1) {
    int a = base64_value(from[0]), b = base64_value(from[1]), c = base64_value(from[2]);
    if ((a | b | c) < 0 || (c & 0x03)) return std::nullopt;
    to[0] = static_cast<char>(a << 2 | b >> 4);
    to[1] = static_cast<char>((b & 0x0f) << 4 | c >> 2);
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  // The bytes fb ff encode as "+/8=" and leave here as "-_8".
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string uuid_v4() {
  Bytes b = random_bytes(16);
  // Sets the version, so the 13th hex digit is 4; the next line sets the variant, making the 17th
  // one of 8, 9, a or b. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<std::string> aes256gcm_encrypt(const Bytes& key, std::string_view nonce, std::string_view plaintext) {
  // OpenSSL gets bare pointers and reads 32 key and 12 nonce bytes whatever their real length, so
  // the sizes are checked first. Twelve is also its default GCM nonce length, so none is set.
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> aes256gcm_decrypt(const Bytes& key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kTagSize) return std::nullopt;
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  // A copy, because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(cipher.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(cipher.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  // The tag must be set before the final step, which checks it. Until that succeeds the bytes in
  // `out` are unverified, so any failure returns nullopt and drops them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, u8(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1)
    return std::nullopt;
  return out;
}

}  // namespace zelto::crypto
