/*
 * Converts the cookie jar to JSON text and back, and keeps that text on disk either plain or
 * encrypted, depending on whether the caller has a key. Saving takes a snapshot of the jar,
 * serializes it and writes one of two files; with a key, a successful write also removes the plain
 * one. Loading prefers the encrypted file, falls back to the plain one and feeds the cookies
 * through the jar's own insert. Problems end in an empty result or a log entry.
 */
#include "config/session_store.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/xdg.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The encrypted file is this many nonce bytes followed directly by the output of
// aes256gcm_encrypt; reading splits at the same offset.
constexpr std::size_t kNonceSize = 12;

fs::path plain_file() { return app_data_dir() / "session.json"; }
fs::path sealed_file() { return app_data_dir() / "session.enc"; }

// Example: {"raw_cookie": "a=1; Path=/", "path": ["/", true], "domain": {"HostOnly":
// "example.com"}, "expires": "SessionEnd"}. The creation and use counters are not written; insert
// assigns new ones in file order. Names and shapes must stay in step with cookie_of.
ordered_json record_of(const Cookie& c) {
  ordered_json record;
  record["raw_cookie"] = to_set_cookie_text(c.raw);
  record["path"] = ordered_json::array({c.path, c.path_from_attribute});
  // The double braces make an object with one member, whose key carries the host_only flag.
  record["domain"] = ordered_json{{c.host_only ? "HostOnly" : "Suffix", c.domain}};
  if (c.expires) record["expires"] = ordered_json{{"AtUtc", format_rfc3339_utc(*c.expires)}};
  else record["expires"] = "SessionEnd";
  return record;
}

// A cookie from its record; none for a record of the wrong shape. `usable` is false for a
// cookie whose domain was never set, which no request can match.
std::optional<Cookie> cookie_of(const ordered_json& record, bool& usable) {
  usable = true;
  if (!record.is_object()) return std::nullopt;
  auto raw = record.find("raw_cookie");
  auto path = record.find("path");
  auto domain = record.find("domain");
  auto expires = record.find("expires");
  if (raw == record.end() || path == record.end() || domain == record.end() || expires == record.end())
    return std::nullopt;
  if (!raw->is_string()) return std::nullopt;
  // Goes through the same parser as a server's header, so its limits on size and characters apply
  // to the file too.
  auto parsed = parse_set_cookie(raw->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  Cookie cookie;
  cookie.raw = std::move(*parsed);

  if (!path->is_array() || path->size() != 2 || !(*path)[0].is_string() || !(*path)[1].is_boolean())
    return std::nullopt;
  // Path and domain come from their own fields and not from raw_cookie, since a default path or a
  // host-only domain was derived from a request URL that is no longer known.
  cookie.path = (*path)[0].get<std::string>();
  cookie.path_from_attribute = (*path)[1].get<bool>();

  if (domain->is_string()) {
    const auto& kind = domain->get_ref<const std::string&>();
    if (kind != "NotPresent" && kind != "Empty") return std::nullopt;
    // Checking goes on after this: a bad expiry still rejects the record, while a good one lets
    // the caller skip just this cookie.
    usable = false;
  } else if (domain->is_object() && domain->size() == 1) {
    auto member = domain->begin();
    if ((member.key() != "HostOnly" && member.key() != "Suffix") || !member.value().is_string())
      return std::nullopt;
    cookie.host_only = member.key() == "HostOnly";
    cookie.domain = member.value().get<std::string>();
  } else {
    return std::nullopt;
  }

  if (expires->is_string()) {
    if (expires->get_ref<const std::string&>() != "SessionEnd") return std::nullopt;
  } else if (expires->is_object() && expires->size() == 1 && expires->contains("AtUtc") &&
             (*expires)["AtUtc"].is_string()) {
    cookie.expires = parse_rfc3339((*expires)["AtUtc"].get_ref<const std::string&>());
    // An unreadable date rejects the record; leaving expires empty would turn the cookie into a
    // session cookie.
    if (!cookie.expires) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return cookie;
}

// A null key means the file is plain text. An absent file, a failed decryption and malformed JSON
// all give none, so the caller can try another file.
std::optional<std::vector<Cookie>> read_session_file(const fs::path& path, const SessionKey* key) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::nullopt;
  if (!key) return parse_session_text(*bytes);
  // substr throws when its offset lies past the end, so shorter files have to leave here.
  if (bytes->size() < kNonceSize) return std::nullopt;
  std::string_view all(*bytes);
  auto plain = crypto::aes256gcm_decrypt(*key, all.substr(0, kNonceSize), all.substr(kNonceSize));
  if (!plain) return std::nullopt;
  return parse_session_text(*plain);
}

// False after logging the failure.
bool save(const CookieJar& jar, const SessionKey* key) {
  std::string text;
  // dump() throws on strings that are not valid UTF-8; caught here, this costs one save and leaves
  // the files as they were.
  try {
    text = session_text(jar.cookies());
  } catch (const std::exception& e) {
    log::warn(target::config, "cannot save session: {}", e.what());
    return false;
  }
  if (!key) {
    if (auto ec = write_private_file(plain_file(), text)) {
      log::warn(target::config, "cannot save session: {}", ec.message());
      return false;
    }
    return true;
  }
  // Drawn anew for each save, because GCM loses its protection when a nonce repeats under the same
  // key.
  auto nonce = crypto::random_bytes(kNonceSize);
  std::string sealed(nonce.begin(), nonce.end());
  auto cipher = crypto::aes256gcm_encrypt(*key, sealed, text);
  if (!cipher) {
    log::warn(target::config, "cannot save session: {}", "encryption failed");
    return false;
  }
  sealed += *cipher;
  if (auto ec = write_private_file(sealed_file(), sealed)) {
    log::warn(target::config, "cannot save session: {}", ec.message());
    return false;
  }
  // Only after the encrypted file is written, so a failure above leaves the plain session in
  // place. A failed removal does not undo the save: loading with the key tries the encrypted file
  // first.
  std::error_code ignored;
  fs::remove(plain_file(), ignored);
  return true;
}

}  // namespace

fs::path app_data_dir() {
  fs::path dir = xdg::data_home() / "zelto";
  std::error_code ignored;
  // Creation errors are dropped here; a directory that is still absent makes the later write fail,
  // and that is logged.
  fs::create_directories(dir, ignored);
  return dir;
}

std::string session_text(const std::vector<Cookie>& cookies) {
  ordered_json array = ordered_json::array();
  for (const auto& c : cookies) array.push_back(record_of(c));
  return array.dump(2) + "\n";
}

// All or nothing: one malformed record discards the whole text, while a well-formed one without a
// domain is just left out. The false argument makes the JSON parser return a discarded value
// instead of throwing.
std::optional<std::vector<Cookie>> parse_session_text(std::string_view text) {
  ordered_json array = ordered_json::parse(text, nullptr, false);
  if (array.is_discarded() || !array.is_array()) return std::nullopt;
  std::vector<Cookie> cookies;
  for (const auto& record : array) {
    bool usable = true;
    auto cookie = cookie_of(record, usable);
    if (!cookie) return std::nullopt;
    if (usable) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

std::shared_ptr<CookieJar> load_cookie_store(const SessionKey* key, CookieJar::Clock clock) {
  std::optional<std::vector<Cookie>> cookies;
  if (key) cookies = read_session_file(sealed_file(), key);
  // Tests for no result, not for no cookies: an encrypted file holding "[]" is a valid empty
  // session and keeps the plain file from being read.
  if (!cookies) cookies = read_session_file(plain_file(), nullptr);
  auto jar = std::make_shared<CookieJar>(std::move(clock));
  if (!cookies) return jar;
  // Uses the jar's own clock, so expiry is judged here as it will be for requests.
  Seconds now = jar->now();
  for (auto& cookie : *cookies)
    if (!cookie.expired_at(now)) jar->insert(std::move(cookie));
  return jar;
}

void save_cookie_store(const CookieJar& jar, const SessionKey* key) { save(jar, key); }

void migrate_plain_session(const CookieJar& jar, const SessionKey* key) {
  if (!key) return;
  std::error_code ec;
  if (!fs::exists(plain_file(), ec)) return;
  // Only a save that went through moved anything; a failed one has logged its reason.
  if (save(jar, key)) log::info(target::config, "existing session moved to encrypted storage");
}

// Both files go, whichever is in use, since the next load would bring back the cookies of one left
// behind. A file that does not exist is no error.
void clear_session(CookieJar& jar) {
  jar.clear();
  std::error_code ignored;
  fs::remove(plain_file(), ignored);
  fs::remove(sealed_file(), ignored);
}

std::error_code write_private_file(const fs::path& path, std::string_view bytes) {
  // Mode 0600 lets only the owning user read or write the file, which matters most for the plain
  // one.
  return files::write_durable(path, bytes, 0600);
}

}  // namespace zelto
