/*
 * Finds the user's directories from environment variables, the password database and the
 * user-dirs.dirs file. The three base directories share base_dir, which falls back to home_dir;
 * user_dir reads its file below config_home and hands each line to user_dir_line. Nothing is
 * cached, so each call sees the current environment.
 */
#include "platform/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zelto::xdg {
namespace {

// A relative or empty value counts as unset.
std::filesystem::path base_dir(const char* variable, const char* below_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  if (auto home = home_dir()) return *home / below_home;
  return ".";
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Leaves `text` untouched on a mismatch, so calls chained with || consume a line piece by piece.
bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// One line `XDG_{name}_DIR="value"`: the path it names, or none. The value is "$HOME",
// "$HOME/…" or absolute; a backslash keeps the next character as it is.
std::optional<std::filesystem::path> user_dir_line(std::string_view line, std::string_view name) {
  line = skip_blanks(line);
  if (!take(line, "XDG_") || !take(line, name) || !take(line, "_DIR")) return std::nullopt;
  line = skip_blanks(line);
  if (!take(line, "=")) return std::nullopt;
  line = skip_blanks(line);
  if (!take(line, "\"")) return std::nullopt;
  const bool below_home = take(line, "$HOME");
  if (below_home) {
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;  // $HOMEX
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  // Stops at the first unescaped quote, or at the line's end when there is none: `a\"b"` gives
  // `a"b`.
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (!below_home) return std::filesystem::path(value);
  const auto home = home_dir();
  if (!home) return std::nullopt;
  while (!value.empty() && value.front() == '/') value.erase(0, 1);
  // The leading slashes had to go, since joining an absolute path would replace the home
  // directory. "$HOME/Music/" leaves "/Music/", then "/Music", then "Music"; "$HOME/" ends empty
  // and means home itself.
  return value.empty() ? *home : *home / value;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, with `found` null. pw_dir points into `buffer`, so the
  // path is built before that goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return std::nullopt;
}

std::filesystem::path config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> user_dir(std::string_view name) {
  std::ifstream file(config_home() / "user-dirs.dirs");
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(file, line)) {
    // A later line that does not parse leaves the earlier find in place.
    if (auto dir = user_dir_line(line, name)) found = std::move(dir);
  }
  return found;
}

}  // namespace zelto::xdg
