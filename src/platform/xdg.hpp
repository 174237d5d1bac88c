#pragma once
// XDG base directories: an absolute XDG_* value, else a directory below the home directory
// (HOME, then the password database), else the working directory ".".

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelto::xdg {

// HOME when set and non-empty, else the password database's entry when non-empty.
std::optional<std::filesystem::path> home_dir();

std::filesystem::path config_home();  // XDG_CONFIG_HOME or ~/.config
std::filesystem::path data_home();    // XDG_DATA_HOME or ~/.local/share
std::filesystem::path cache_home();   // XDG_CACHE_HOME or ~/.cache

// A user directory ("DOWNLOAD", "DESKTOP", …) as user-dirs.dirs in config_home() names it:
// XDG_{name}_DIR="$HOME/…" or an absolute path, the last line winning. Read afresh each call,
// so a change the user makes reaches the next download. None when nothing names it.
std::optional<std::filesystem::path> user_dir(std::string_view name);

}  // namespace zelto::xdg
