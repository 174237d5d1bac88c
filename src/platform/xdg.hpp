#pragma once
// XDG base directories: an absolute XDG_* value, else a directory below the home directory
// (HOME, then the password database), else the working directory ".".

#include <filesystem>
#include <optional>

namespace zelto::xdg {

// HOME when set and non-empty, else the password database's entry when non-empty.
std::optional<std::filesystem::path> home_dir();

std::filesystem::path config_home();  // XDG_CONFIG_HOME or ~/.config
std::filesystem::path data_home();    // XDG_DATA_HOME or ~/.local/share
std::filesystem::path cache_home();   // XDG_CACHE_HOME or ~/.cache

}  // namespace zelto::xdg
