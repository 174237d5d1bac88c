#pragma once
// The disk cache of server answers, one directory per server:
//   <XDG cache>/zelto/<first 16 hex of sha256(origin)>/http/<sha256(key)>.meta and .body
// beside outbox.json. Directories 0700, files 0600, every file replaced by an atomic rename.
// Every read failure is a miss and every write failure is dropped, silently: the cache is a
// convenience, never a reason to fail a request.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "offline/offline_state.hpp"
#include "platform/url.hpp"

namespace zelto {

struct CachedAnswer {
  std::string content_type;
  std::string body;
};

struct CachePaths {
  std::filesystem::path meta;
  std::filesystem::path body;
};

// The cache root of a server: <XDG cache>/zelto/<16 hex characters of sha256 of its origin>.
std::filesystem::path cache_root_for(const Url& server);

// Points the store at `server` (creating its directories) and loads its outbox.json;
// without a server, the store has no root and an empty outbox. Refused list and flags stay.
void open_offline_store(OfflineState& state, const std::optional<Url>& server);

// None while no server is configured.
std::optional<CachePaths> cache_paths(const OfflineState& state, std::string_view key);

std::optional<CachedAnswer> read_cached(const OfflineState& state, std::string_view key);
void write_cached(const OfflineState& state, std::string_view key, std::string_view content_type,
                  std::string_view body);
// The same, written a moment later off the calling thread (see cache_writes.hpp): for the
// answers the gateway forwards, where a worker must not wait on the disk.
void write_cached_soon(const OfflineState& state, std::string_view key, std::string_view content_type,
                       std::string_view body);

// A hit whose content type contains "json" and whose body parses.
std::optional<nlohmann::json> read_cached_json(const OfflineState& state, std::string_view key);
// Stored compact, as "application/json".
void write_cached_json(const OfflineState& state, std::string_view key, const nlohmann::json& value);

// Empties the cache, the outbox (file and memory) and the refused list; the root and its http
// directory are recreated empty.
void wipe_offline_data(OfflineState& state);

// Creates `path` with its missing ancestors, then makes `path` itself 0700. Errors are ignored.
void create_private_dir(const std::filesystem::path& path);

// Atomic private write: a fresh 0600 temporary file beside `target`, renamed over it.
std::error_code write_cache_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zelto
