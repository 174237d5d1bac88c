#include "offline/cache_writes.hpp"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

#include "offline/cache_store.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zelto {
namespace fs = std::filesystem;

namespace {

// How long a queued answer waits for the disk: long enough that a key answered thousands of
// times a second is written a few dozen times, short enough that a crash loses next to nothing.
constexpr auto kSoon = std::chrono::milliseconds(20);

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

}  // namespace

CacheWrites::~CacheWrites() { flush(); }

void CacheWrites::queue(CacheEntry entry) {
  bool first = false;
  {
    auto queued = queued_.lock();
    auto it = queued->entries.try_emplace(entry.key).first;
    it->second = std::move(entry);
    first = !std::exchange(queued->flush_due, true);
  }
  if (first) flush_later();
}

bool CacheWrites::requeue(std::string_view key, std::string_view content_type, std::string_view bytes,
                          std::chrono::system_clock::time_point stored_at) {
  auto queued = queued_.lock();
  auto it = queued->entries.find(key);
  if (it == queued->entries.end()) return false;
  // An entry queued means a flush is due already.
  CacheEntry& entry = it->second;
  entry.content_type = content_type;
  entry.bytes = bytes;
  entry.stored_at = stored_at;
  return true;
}

void CacheWrites::flush_later() {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io(), kSoon);
  timer->async_wait([timer, weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // the runtime is stopping: the destructor writes what is left
    runtime::post_blocking([weak] {
      if (auto self = weak.lock()) self->flush();
    });
  });
}

void CacheWrites::flush() {
  std::lock_guard lock(writing_);
  write_queued();
}

void CacheWrites::write(const CacheEntry& entry) {
  std::lock_guard lock(writing_);
  queued_.lock()->entries.erase(entry.key);
  write_queued();
  store(entry);
}

std::unique_lock<std::mutex> CacheWrites::hold(bool write_queued_first) {
  std::unique_lock lock(writing_);
  if (write_queued_first) {
    write_queued();
  } else {
    queued_.lock()->entries.clear();
  }
  known_.clear();
  return lock;
}

void CacheWrites::write_queued() {
  Queue entries;
  {
    auto queued = queued_.lock();
    entries.swap(queued->entries);
    queued->flush_due = false;
  }
  for (const auto& [key, entry] : entries) store(entry);
}

void CacheWrites::store(const CacheEntry& entry) {
  if (!store_body(entry.body, entry.bytes)) return;
  nlohmann::ordered_json meta;
  meta["content_type"] = entry.content_type;
  meta["key"] = entry.key;
  meta["stored_at"] = format_rfc3339(entry.stored_at);
  // Keys and content types are request texts and may hold bytes that are not UTF-8.
  (void)write_cache_file(entry.meta, json_text(meta));
}

// Makes the .body hold `bytes`; false when that failed. A body stored again unchanged is left
// in place: replacing a file is the dearest step of a cached answer. Whether it is unchanged is
// known without reading the file back when this process put it there and the file is still
// that one (same inode, size and times).
bool CacheWrites::store_body(const fs::path& path, std::string_view bytes) {
  std::size_t hash = std::hash<std::string_view>{}(bytes);
  auto now = body_record(path, hash);
  if (auto it = known_.find(path.native());
      now && now->size == bytes.size() && it != known_.end() && it->second == *now)
    return true;
  if (!holds(path, bytes) && write_cache_file(path, bytes)) {
    known_.erase(path.native());
    return false;
  }
  if (auto record = body_record(path, hash)) known_[path.native()] = *record;
  return true;
}

}  // namespace zelto
