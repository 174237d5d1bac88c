#include "offline/cache_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <unordered_map>

#include "offline/outbox.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/xdg.hpp"

namespace zelto {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The hex SHA-256 of `key`, remembered per thread for the keys it stored last: a busy answer
// is stored again and again under the same key.
// Looked up by the view itself: a copy of the key to look it up would be the allocation
// the memo is there to save.
const std::string& key_digest(std::string_view key) {
  constexpr std::size_t kRemembered = 1024;
  thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> digests;
  if (auto it = digests.find(key); it != digests.end()) return it->second;
  if (digests.size() >= kRemembered) digests.clear();
  return digests.emplace(std::string(key), crypto::sha256_hex(key)).first->second;
}

}  // namespace

fs::path cache_root_for(const Url& server) {
  return xdg::cache_home() / "zelto" / crypto::sha256_hex(server.origin()).substr(0, 16);
}

void create_private_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  ::chmod(path.c_str(), 0700);
}

std::error_code write_cache_file(const fs::path& target, std::string_view bytes) {
  return files::write_atomic(target, bytes, 0600);
}

void open_offline_store(OfflineState& state, const std::optional<Url>& server) {
  std::optional<fs::path> root;
  std::vector<Queued> entries;
  if (server) {
    root = cache_root_for(*server);
    create_private_dir(*root);
    create_private_dir(*root / "http");
    if (auto text = files::read_file(*root / "outbox.json")) entries = outbox_from_json(*text);
  }
  // The old server's queued answers go to its own directory before the switch.
  auto writes = state.writes->hold(true);
  // Both swapped under both locks (dir first): a save running meanwhile must not write the
  // new server's outbox into the old server's directory, or the reverse.
  auto dir = state.dir.lock();
  auto outbox = state.outbox.lock();
  *outbox = std::move(entries);
  *dir = std::move(root);
}

std::optional<CachePaths> cache_paths(const OfflineState& state, std::string_view key) {
  fs::path http;
  {
    auto dir = state.dir.lock();
    if (!*dir) return std::nullopt;
    http = **dir / "http";
  }
  const std::string& digest = key_digest(key);
  return CachePaths{http / (digest + ".meta"), http / (digest + ".body")};
}

std::optional<CachedAnswer> read_cached(const OfflineState& state, std::string_view key) {
  state.writes->flush();
  auto paths = cache_paths(state, key);
  if (!paths) return std::nullopt;
  auto meta_text = files::read_file(paths->meta);
  if (!meta_text) return std::nullopt;
  auto meta = nlohmann::json::parse(*meta_text, nullptr, false);
  if (meta.is_discarded()) return std::nullopt;
  std::string content_type(kOctetStream);
  if (meta.is_object()) {
    auto it = meta.find("content_type");
    if (it != meta.end() && it->is_string()) content_type = it->get<std::string>();
  }
  auto body = files::read_file(paths->body);
  if (!body) return std::nullopt;
  return CachedAnswer{std::move(content_type), std::move(*body)};
}

void write_cached(const OfflineState& state, std::string_view key, std::string_view content_type,
                  std::string_view body) {
  auto paths = cache_paths(state, key);
  if (!paths) return;
  state.writes->write({std::move(paths->meta), std::move(paths->body), std::string(key), std::string(content_type),
                       std::string(body), std::chrono::system_clock::now()});
}

void write_cached_soon(const OfflineState& state, std::string_view key, std::string_view content_type,
                       std::string_view body) {
  const auto now = std::chrono::system_clock::now();
  if (state.writes->requeue(key, content_type, body, now)) return;
  auto paths = cache_paths(state, key);
  if (!paths) return;
  state.writes->queue({std::move(paths->meta), std::move(paths->body), std::string(key), std::string(content_type),
                       std::string(body), now});
}

std::optional<nlohmann::json> read_cached_json(const OfflineState& state, std::string_view key) {
  auto hit = read_cached(state, key);
  if (!hit || hit->content_type.find("json") == std::string::npos) return std::nullopt;
  auto value = nlohmann::json::parse(hit->body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void write_cached_json(const OfflineState& state, std::string_view key, const nlohmann::json& value) {
  write_cached(state, key, "application/json", json_text(value));
}

void wipe_offline_data(OfflineState& state) {
  {
    // What is queued belongs to what is being wiped; nothing may be written meanwhile.
    auto writes = state.writes->hold(false);
    auto dir = state.dir.lock();
    if (*dir) {
      std::error_code ec;
      fs::remove_all(**dir, ec);
      create_private_dir(**dir);
      create_private_dir(**dir / "http");
    }
    // Emptied while `dir` is still held, so that no save can slip in between and write the
    // old entries back into the fresh directory.
    state.outbox.lock()->clear();
  }
  state.refused.lock()->clear();
}

}  // namespace zelto
