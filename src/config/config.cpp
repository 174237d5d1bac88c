/*
 * Turns the TOML text of config.toml into a Config and back, and loads and saves it under the XDG
 * config directory. Reading is all or nothing: one known key of the wrong type, or a port out of
 * range, rejects the whole text, and load_config then falls back to the defaults. Unknown keys are
 * not looked at, so the next save drops them.
 */
#include "config/config.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/xdg.hpp"

namespace zelto {
namespace {

// TOML basic string with every control character escaped.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// False when the key is present with another type than T.
template <typename T>
bool read_key(const toml::table& table, std::string_view key, T& out) {
  const toml::node* node = table.get(key);
  // An absent key leaves out as the caller set it, which is how a field keeps its default from
  // Config.
  if (!node) return true;
  const auto* value = node->as<T>();
  if (!value) return false;
  out = value->get();
  return true;
}

bool read_optional_string(const toml::table& table, std::string_view key, std::optional<std::string>& out) {
  // Read into a local string first, so that out gets a value only when the key is there and holds
  // a string.
  std::string value;
  if (!table.get(key)) return true;
  if (!read_key(table, key, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace

std::filesystem::path config_path() { return xdg::config_home() / "zelto" / "config.toml"; }

std::optional<Config> config_from_toml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  Config config;
  if (!read_optional_string(table, "server", config.server) ||
      !read_key(table, "close_to_tray", config.close_to_tray) ||
      !read_key(table, "notifications", config.notifications) ||
      !read_key(table, "ask_download_location", config.ask_download_location) ||
      !read_key(table, "global_shortcuts", config.global_shortcuts) ||
      !read_optional_string(table, "notified_update", config.notified_update))
    return std::nullopt;
  if (table.get("port")) {
    // Read as 64 bits and checked before narrowing: 70000 is refused here, where a bare cast to 16
    // bits would give 4464.
    std::int64_t port = -1;
    if (!read_key(table, "port", port) || port < 0 || port > 65535) return std::nullopt;
    config.port = static_cast<std::uint16_t>(port);
  }
  return config;
}

Config load_config() {
  auto text = files::read_file(config_path());
  if (!text) return {};
  // toml++ refuses text that is not UTF-8.
  return config_from_toml(*text).value_or(Config{});
}

std::string config_to_toml(const Config& config) {
  std::string out;
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  // TOML has no null, so an absent optional is written as no key at all and reads back as absent.
  if (config.server) out += fmt::format("server = {}\n", toml_string(*config.server));
  out += fmt::format("close_to_tray = {}\n", boolean(config.close_to_tray));
  out += fmt::format("notifications = {}\n", boolean(config.notifications));
  if (config.port) out += fmt::format("port = {}\n", *config.port);
  out += fmt::format("ask_download_location = {}\n", boolean(config.ask_download_location));
  out += fmt::format("global_shortcuts = {}\n", boolean(config.global_shortcuts));
  if (config.notified_update) out += fmt::format("notified_update = {}\n", toml_string(*config.notified_update));
  return out;
}

std::error_code save_config(const Config& config) {
  auto path = config_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  // Replaced whole, so that a crash mid-write cannot leave a cut file that loads as the
  // defaults and loses the server. A config.toml that links elsewhere (a dotfile manager's)
  // stays a link: its target is replaced.
  if (std::filesystem::is_symlink(path, ec)) {
    auto target = std::filesystem::canonical(path, ec);
    // A link whose target does not exist makes canonical fail; path then still names the link
    // itself.
    if (!ec) path = std::move(target);
  }
  return files::write_durable(path, config_to_toml(config), 0666);
}

}  // namespace zelto
