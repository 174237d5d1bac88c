#pragma once
// config.toml: the client's seven settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zelto {

struct Config {
  std::optional<std::string> server;  // origin, without a trailing "/"
  bool close_to_tray = true;
  bool notifications = true;
  std::optional<std::uint16_t> port;
  bool ask_download_location = true;
  bool global_shortcuts = true;
  std::optional<std::string> notified_update;

  bool operator==(const Config&) const = default;
};

// <config dir>/zelto/config.toml; touches nothing on disk.
std::filesystem::path config_path();

// Never fails: a missing, unreadable or invalid file gives the defaults.
Config load_config();

// The TOML text of `config`, keys in record order, absent values left out.
std::string config_to_toml(const Config& config);
// None when the text is not TOML or a known key has the wrong type.
std::optional<Config> config_from_toml(std::string_view text);

// Writes config.toml in place, creating its directory first.
std::error_code save_config(const Config& config);

}  // namespace zelto
