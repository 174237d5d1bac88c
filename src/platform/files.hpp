#pragma once
// Small file helpers shared by the config, session and offline stores.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelto::files {

// The whole file, or none on any error (missing, unreadable, a directory).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a fresh temporary file beside `target` (created with `mode` before the
// umask), then renames it over `target`. Readers see the old or the new content in full;
// concurrent writers never share a temporary file. No sync to disk: for what can be fetched
// again.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// write_atomic, and the temporary file is synced before the rename and the directory after it,
// so that after a power loss `target` holds the old or the new content, never nothing: for
// the user's own data.
std::error_code write_durable(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// Opens `path` for writing (created with 0666 before the umask, or truncated) and writes it whole.
std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zelto::files
