/*
 * Reads files whole, and writes them either in place or through a temporary file that a rename
 * puts over the target. The atomic and durable writers both run replace_file, which creates the
 * temporary, fills, closes and renames it, and unlinks it on failure; the durable flag adds a sync
 * on each side of the rename. Write errors are taken from errno, so each is picked up before
 * another system call can change it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace zelto::files {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// One write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. Empty input succeeds without a system call.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;  // EISDIR lands here too
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// A new file beside `target`, under a name that no other write in progress uses.
int create_beside(const std::filesystem::path& target, unsigned mode, std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  auto dir = target.parent_path();
  // For target conf/a.json in process 42 the first name is conf/.a.json.42-1. Staying in the
  // target's directory keeps the rename within one directory.
  const auto prefix = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + target.filename().string() + ".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix.string() + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // On failure errno is left as open set it, for replace_file to read.
    if (fd >= 0 || errno != EEXIST) return fd;  // EEXIST: left behind by a process of the same id
  }
  return -1;
}

std::error_code sync_directory(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                             bool durable) {
  std::string temporary;
  int fd = create_beside(target, mode, temporary);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (!ec && durable && ::fsync(fd) != 0) ec = last_error();
  // A failed close counts as a failed write, but does not hide an earlier error.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temporary.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temporary.c_str());
    return ec;
  }
  // The rename has already happened here, so an error from this sync means the new content is in
  // place but may not survive a power loss.
  return durable ? sync_directory(target) : std::error_code();
}

}  // namespace

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return replace_file(target, bytes, mode, false);
}

std::error_code write_durable(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return replace_file(target, bytes, mode, true);
}

std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // The old content is gone once this succeeds; a write that then fails leaves a short file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace zelto::files
