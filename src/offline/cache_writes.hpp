#pragma once
// The writing side of the disk cache. An answer the gateway forwards is queued and written a
// moment later on the blocking pool: a busy key then costs one write per moment instead of one
// per request, and no worker waits on the disk meanwhile. Every other write is made at once,
// after what was queued before it, and a reader first writes out what is queued, so that no
// reader in this process sees less than was stored. What is queued at exit is written then.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/guarded.hpp"

namespace zelto {

// One cache entry to write: its two files and what goes into them.
struct CacheEntry {
  std::filesystem::path meta, body;
  std::string key, content_type, bytes;
  std::chrono::system_clock::time_point stored_at;
};

// Looks a text key up by a view of it, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// What an entry's .body held when this process last wrote it, and the file it was then: while
// the file on disk is still that one, a body stored again can be told unchanged without
// reading the file back.
struct KnownBody {
  std::size_t hash = 0;
  std::uint64_t size = 0, device = 0, inode = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const KnownBody&) const = default;
};

class CacheWrites : public std::enable_shared_from_this<CacheWrites> {
 public:
  CacheWrites() = default;
  CacheWrites(const CacheWrites&) = delete;
  CacheWrites& operator=(const CacheWrites&) = delete;
  ~CacheWrites();  // writes what is still queued

  // Queues the entry, in place of a queued one of the same key, and sees that it is written
  // soon. From any thread; touches no file.
  void queue(CacheEntry entry);
  // The same for a key already queued, into the queued entry's own buffers: false, and
  // nothing done, when the key is not queued. The answer of a busy key costs no allocation.
  bool requeue(std::string_view key, std::string_view content_type, std::string_view bytes,
               std::chrono::system_clock::time_point stored_at);
  // Writes the queued entries now, on the calling thread.
  void flush();
  // Writes `entry` now, after the queued ones; one of its key queued before it is dropped.
  void write(const CacheEntry& entry);
  // Keeps every write out while the cache directory is changed under it, until the lock
  // returned goes. What is queued is written first, or dropped when `write_queued` is false
  // (a wipe); what was known of the files is forgotten.
  std::unique_lock<std::mutex> hold(bool write_queued);

 private:
  using Queue = std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>>;
  struct Queued {
    Queue entries;
    bool flush_due = false;
  };
  void flush_later();
  void write_queued();  // with `writing_` held
  void store(const CacheEntry& entry);  // with `writing_` held
  bool store_body(const std::filesystem::path& path, std::string_view bytes);

  std::mutex writing_;  // held while files are written; before `queued_`
  Guarded<Queued> queued_;
  std::unordered_map<std::string, KnownBody> known_;  // by .body path; under `writing_`
};

}  // namespace zelto
