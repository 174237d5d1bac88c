#include "offline/cache_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "offline/outbox.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/xdg.hpp"

namespace zelto {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// True when `path` holds exactly `bytes`.
bool holds(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::file_size(path, ec) != bytes.size() || ec) return false;
  auto current = files::read_file(path);
  return current && *current == bytes;
}

// The file at `path` as it is now, recorded as holding the bytes hashed to `hash`; none when
// it is not a regular file.
std::optional<KnownBody> body_record(const fs::path& path, std::size_t hash) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return KnownBody{hash, static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino, ns(st.st_mtim),
                   ns(st.st_ctim)};
}

// Makes the entry's .body hold `body`; false when that failed. A body stored again unchanged
// is left in place: replacing a file is the dearest step of a cached answer. Whether it is
// unchanged is known without reading the file back when this process put it there and the
// file is still that one (same inode, size and times). The record is made and the file
// replaced under one lock, so that no record can describe a file another write replaced.
bool store_body(const OfflineState& state, const fs::path& path, std::string_view body) {
  std::size_t hash = std::hash<std::string_view>{}(body);
  auto now = body_record(path, hash);
  auto known = state.known_bodies.lock();
  if (auto it = known->find(path.native());
      now && now->size == body.size() && it != known->end() && it->second == *now)
    return true;
  if (!holds(path, body) && write_cache_file(path, body)) {
    known->erase(path.native());
    return false;
  }
  if (auto record = body_record(path, hash)) (*known)[path.native()] = *record;
  return true;
}

// Writes `bytes` over the file at `path` in place when the file already holds text of the
// same length that agrees with `bytes` up to `from`: only the bytes from there on are
// written. True when done; anything else is left to the atomic replace.
bool overwrite_tail(const fs::path& path, std::string_view bytes, std::size_t from) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = false;
  struct stat st {};
  std::string head(from, '\0');
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size() &&
      ::pread(fd, head.data(), from, 0) == static_cast<ssize_t>(from) && head == bytes.substr(0, from)) {
    auto tail = bytes.substr(from);
    done = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(from)) == static_cast<ssize_t>(tail.size());
  }
  ::close(fd);
  return done;
}

// The hex SHA-256 of `key`, remembered per thread for the keys it stored last: a busy answer
// is stored again and again under the same key.
// Looked up by the view itself: a copy of the key to look it up would be the allocation
// the memo is there to save.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

const std::string& key_digest(std::string_view key) {
  constexpr std::size_t kRemembered = 1024;
  thread_local std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> digests;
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
  // Both swapped under both locks (dir first): a save running meanwhile must not write the
  // new server's outbox into the old server's directory, or the reverse.
  auto dir = state.dir.lock();
  auto outbox = state.outbox.lock();
  *outbox = std::move(entries);
  *dir = std::move(root);
  state.known_bodies.lock()->clear();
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
  if (!store_body(state, paths->body, body)) return;
  // The .meta is written either way ("stored_at").
  std::string stored_at = now_rfc3339();
  nlohmann::ordered_json meta;
  meta["content_type"] = content_type;
  meta["key"] = key;
  meta["stored_at"] = stored_at;
  // Keys and content types are request texts and may hold bytes that are not UTF-8.
  std::string text = json_text(meta);
  // Storing the same answer again changes only "stored_at", which has a fixed width: that
  // is written over the old one in place. Replacing the file would serialise every cached
  // answer on the directory, and "stored_at" is never read back, so a reader that meets the
  // write half done loses nothing.
  std::string tail = "\"" + stored_at + "\"}";
  // Another store of the same answer rewriting this .meta at this moment gives it a
  // "stored_at" of the same moment. Two writes at once may land in either order, so leaving it
  // to that one keeps what one of them would have: without it, every store of a busy answer
  // waits on the others for the same file.
  std::string same = text.substr(0, text.size() - std::min(text.size(), tail.size()));
  {
    auto writes = state.meta_writes.lock();
    auto [it, mine] = writes->try_emplace(paths->meta.native(), same);
    if (!mine && it->second == same) return;
    if (!mine) it->second = same;
  }
  struct Done {
    const OfflineState& state;
    const std::string& path;
    ~Done() { state.meta_writes.lock()->erase(path); }
  } done{state, paths->meta.native()};
  if (text.ends_with(tail) && overwrite_tail(paths->meta, text, text.size() - tail.size())) return;
  (void)write_cache_file(paths->meta, text);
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
    state.known_bodies.lock()->clear();
  }
  state.refused.lock()->clear();
}

}  // namespace zelto
