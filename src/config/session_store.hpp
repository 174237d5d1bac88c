#pragma once
// The session files: the cookie store kept across runs in <data dir>/zelto/session.enc
// (12-byte nonce, AES-256-GCM ciphertext and tag, under the keyring's key) or, without a key,
// in session.json (mode 0600). Both hold the same session text: a JSON array of cookie records.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/cookie_jar.hpp"
#include "config/session_key.hpp"

namespace zelto {

// <XDG data dir>/zelto, created (with missing parents) on every call; a failure is ignored.
std::filesystem::path app_data_dir();

// The session text of `cookies`: two-space indented array, one newline at the end.
std::string session_text(const std::vector<Cookie>& cookies);
// The records of a session text, none when it is not one. Expired cookies are kept.
std::optional<std::vector<Cookie>> parse_session_text(std::string_view text);

// Never fails, logs nothing, changes no file: session.enc (with a key), else session.json,
// else an empty store. Expired cookies are dropped. `key` null means no key.
std::shared_ptr<CookieJar> load_cookie_store(const SessionKey* key, CookieJar::Clock clock = CookieJar::system_now);
inline std::shared_ptr<CookieJar> load_cookie_store() { return load_cookie_store(session_key()); }

// Writes session.enc (and removes session.json) with a key, session.json without. A failure
// logs "cannot save session: {}" and leaves the previous file whole.
void save_cookie_store(const CookieJar& jar, const SessionKey* key);
inline void save_cookie_store(const CookieJar& jar) { save_cookie_store(jar, session_key()); }

// With a key and a session.json present: saves the jar encrypted, which removes session.json.
void migrate_plain_session(const CookieJar& jar, const SessionKey* key);
inline void migrate_plain_session(const CookieJar& jar) { migrate_plain_session(jar, session_key()); }

// Empties the jar and removes both session files; errors are ignored. The keyring key stays.
void clear_session(CookieJar& jar);

// Temporary file beside `path` (mode 0600, a name of its own), then an atomic rename.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zelto
