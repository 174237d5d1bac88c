#include "platform/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zelto::xdg {
namespace {

std::filesystem::path base_dir(const char* variable, const char* below_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  if (auto home = home_dir()) return *home / below_home;
  return ".";
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return std::nullopt;
}

std::filesystem::path config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace zelto::xdg
