#pragma once
// The 32-byte key of session.enc. It lives only in the system keyring (Secret Service entry
// service "zelto-desktop", user "session-key", 64 lower-case hex digits) and is fetched once at
// start-up on a detached thread, so a hung keyring delays the start by a bounded time only.

#include <chrono>
#include <functional>
#include <optional>

#include "platform/crypto.hpp"

namespace zelto {

// The key itself: exactly 32 bytes.
using SessionKey = crypto::Bytes;

inline constexpr std::chrono::milliseconds kKeyringWait{5000};

// Blocking keyring lookup; creates and stores a fresh key when the entry does not exist.
// Logs its own failures.
std::optional<SessionKey> fetch_session_key();

// Decodes an entry's text: white space around it trimmed, hex digits of either case, 32 bytes.
std::optional<SessionKey> decode_session_key(std::string_view text);

// Sets the process-wide key once: runs `fetch` on a detached thread and waits at most `wait`;
// a late answer is dropped. Later calls do nothing.
void init_session_key(const std::function<std::optional<SessionKey>()>& fetch = fetch_session_key,
                      std::chrono::milliseconds wait = kKeyringWait);

// The key, or null when it is not set yet or there is none. Never waits.
const SessionKey* session_key();

}  // namespace zelto
