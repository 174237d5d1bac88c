#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelto::files {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  auto dir = target.parent_path();
  std::string pattern = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + target.filename().string() + ".XXXXXX");
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // unique name, mode 0600
  if (fd < 0) return last_error();
  std::error_code ec;
  if (mode != 0600 && ::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(pattern.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(pattern.c_str());
  return ec;
}

std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace zelto::files
