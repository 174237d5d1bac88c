/*
 * Replaces fsync and rename for the whole program, adds an event to each live FileEvents and
 * forwards to the C library. Events carry resolved paths and the queries resolve their argument
 * too, so the two compare equal even when a test's path goes through a symlink.
 */
#include "support/file_events.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace zelto::testing {
namespace {

std::mutex mutex;
// Every live recorder's events: a test may start a second one while the first still records.
std::vector<std::vector<FileEvent>*> recorders;

// weakly_canonical also accepts a path whose last part is missing, as a renamed file's old name is
// by then.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto result = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : result;
}

std::filesystem::path path_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

void record(const FileEvent& event) {
  std::lock_guard lock(mutex);
  for (auto* events : recorders) events->push_back(event);
}

}  // namespace

FileEvents::FileEvents() {
  std::lock_guard lock(mutex);
  recorders.push_back(&recorded_);
}

FileEvents::~FileEvents() {
  std::lock_guard lock(mutex);
  // Must leave the list before recorded_ is destroyed, or record would write through a dangling
  // pointer.
  std::erase(recorders, &recorded_);
}

std::vector<FileEvent> FileEvents::events() const {
  std::lock_guard lock(mutex);
  return recorded_;
}

// Walks the events once, in order, skipping unrelated ones. For "/d/a.txt" it wants a sync of,
// say, "/d/.a.txt.x1", then a rename of that same file to the target, then a sync of "/d".
bool FileEvents::replaced_durably(const std::filesystem::path& given) const {
  const auto target = resolved(given);
  const auto dir = target.parent_path();
  std::filesystem::path temporary;
  int step = 0;  // 0: looking for the file's sync, 1: for the rename, 2: for the directory's sync
  for (const auto& event : events()) {
    if (step == 0 && event.kind == FileEvent::Kind::sync && event.path.parent_path() == dir &&
        event.path.filename().string().starts_with("." + target.filename().string() + ".")) {
      temporary = event.path;
      step = 1;
    } else if (step == 1 && event.kind == FileEvent::Kind::rename && event.path == temporary && event.to == target) {
      step = 2;
    } else if (step == 2 && event.kind == FileEvent::Kind::sync && event.path == dir) {
      return true;
    }
  }
  return false;
}

bool FileEvents::synced_near(const std::filesystem::path& given) const {
  const auto target = resolved(given);
  for (const auto& event : events()) {
    if (event.kind != FileEvent::Kind::sync) continue;
    if (event.path == target.parent_path() || event.path.parent_path() == target.parent_path()) return true;
  }
  return false;
}

}  // namespace zelto::testing

// The interposed calls: the program's own definitions win over the C library's.
extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  // RTLD_NEXT finds the definition after this one; calling fsync by name would recurse.
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  // Recorded before the call, so a sync that fails appears too.
  zelto::testing::record({zelto::testing::FileEvent::Kind::sync, zelto::testing::path_of(fd), {}});
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Real = int (*)(const char*, const char*);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  int rc = real(from, to);
  // A failed rename replaced nothing, so it leaves no event.
  if (rc == 0) {
    zelto::testing::record(
        {zelto::testing::FileEvent::Kind::rename, zelto::testing::resolved(from), zelto::testing::resolved(to)});
  }
  return rc;
}
