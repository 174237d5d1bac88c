#include "config/session_key.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.hpp"

namespace zelto {
namespace {

constexpr const char* kService = "zelto-desktop";
constexpr const char* kUser = "session-key";

// Matches entries by service and user alone, whoever created them (secret-tool included).
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.zelto.desktop.SessionKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::optional<SessionKey> store_new_key() {
  SessionKey key = crypto::random_bytes(32);
  std::string text = crypto::hex_lower(key);
  GError* raw = nullptr;
  gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Zelto session key",
                                               text.c_str(), nullptr, &raw, "service", kService, "username", kUser,
                                               nullptr);
  ErrorPtr error(raw);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) {
    log::warn(target::config, "cannot store the session key in the keyring: {}",
              error ? error->message : "unknown error");
    return std::nullopt;
  }
  return key;
}

enum class Entry { missing, unavailable, not_text };

// What stands under the entry's name, without unlocking anything. `why` tells why an entry
// that is there cannot be had.
Entry entry_state(std::string& why) {
  GError* raw = nullptr;
  GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &raw, "service", kService,
                                             "username", kUser, nullptr);
  ErrorPtr error(raw);
  if (error) {
    why = error->message;
    return Entry::unavailable;  // unknown: never make a key over it
  }
  Entry state = items ? Entry::not_text : Entry::missing;
  for (GList* item = items; item; item = item->next) {
    if (SECRET_IS_ITEM(item->data) && secret_item_get_locked(SECRET_ITEM(item->data))) {
      why = "the keyring is locked";
      state = Entry::unavailable;
    }
  }
  g_list_free_full(items, g_object_unref);
  return state;
}

// One optional key handed from the keyring thread to the waiting thread.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::optional<SessionKey>> value;
  bool closed = false;
};

std::once_flag g_init_once;
std::atomic<const std::optional<SessionKey>*> g_key{nullptr};

void publish(std::optional<SessionKey> key) {
  // Lives for the rest of the process; readers on any thread see it whole or not at all.
  g_key.store(new std::optional<SessionKey>(std::move(key)), std::memory_order_release);
}

void run_init(const std::function<std::optional<SessionKey>()>& fetch, std::chrono::milliseconds wait) {
  auto channel = std::make_shared<Channel>();
  std::thread([channel, fetch] {
    std::optional<std::optional<SessionKey>> result;
    try {
      result = fetch();
    } catch (...) {
      // Ends without an answer; the waiter sees the channel close.
    }
    std::lock_guard lock(channel->mutex);
    channel->value = std::move(result);
    channel->closed = true;
    channel->ready.notify_one();
  }).detach();

  std::unique_lock lock(channel->mutex);
  channel->ready.wait_for(lock, wait, [&] { return channel->closed; });
  if (channel->value) {
    publish(std::move(*channel->value));
    return;
  }
  lock.unlock();
  log::warn(target::config, "system keyring did not answer: session stored unencrypted (0600)");
  publish(std::nullopt);
}

}  // namespace

std::optional<SessionKey> decode_session_key(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  auto bytes = crypto::hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

std::optional<SessionKey> fetch_session_key() {
  GError* raw = nullptr;
  gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &raw, "service", kService, "username", kUser,
                                              nullptr);
  ErrorPtr error(raw);
  if (secret) {
    auto key = decode_session_key(secret);
    secret_password_free(secret);  // wipes the text
    return key;                     // a malformed entry is left as it is
  }
  std::string why = error ? error->message : "";
  if (!error) {
    // The lookup answers nothing for an entry it could not unlock (prompt dismissed or not
    // shown) as for a missing one; a new key stored then would replace the key of session.enc.
    switch (entry_state(why)) {
      case Entry::missing: return store_new_key();
      case Entry::not_text: return std::nullopt;  // not a key: left as it is
      case Entry::unavailable: break;
    }
  }
  log::info(target::config, "no system keyring ({}): session stored unencrypted (0600)", why);
  return std::nullopt;
}

void init_session_key(const std::function<std::optional<SessionKey>()>& fetch, std::chrono::milliseconds wait) {
  std::call_once(g_init_once, [&] { run_init(fetch, wait); });
}

const SessionKey* session_key() {
  const auto* key = g_key.load(std::memory_order_acquire);
  return key && *key ? &**key : nullptr;
}

}  // namespace zelto
