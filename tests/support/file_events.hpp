#pragma once
// Records this process's fsync and rename calls while a FileEvents exists (both are
// interposed for the whole test program and pass through to the C library), so that a test
// can see what was synced to disk, and in which order around the rename that replaced a file.

#include <filesystem>
#include <string>
#include <vector>

namespace zelto::testing {

struct FileEvent {
  enum class Kind { sync, rename };
  Kind kind;
  std::filesystem::path path;  // the synced file or directory; the renamed file
  std::filesystem::path to;    // rename only
};

class FileEvents {
 public:
  FileEvents();
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  std::vector<FileEvent> events() const;
  // A temporary file beside `target` was synced, then renamed over `target`, then the
  // directory was synced.
  bool replaced_durably(const std::filesystem::path& target) const;
  // Something beside `target`, or `target` itself, or its directory was synced.
  bool synced_near(const std::filesystem::path& target) const;

 private:
  std::vector<FileEvent> recorded_;  // guarded by the recorders' mutex
};

}  // namespace zelto::testing
