#pragma once
// Starting at login is one file: the XDG autostart entry zelto.desktop, which starts the client
// with "--hidden". Its presence is the setting. Blocking file operations on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelto {

// <config dir>/autostart/zelto.desktop; touches nothing on disk.
std::filesystem::path autostart_path();

// The entry exists (following symbolic links); false on any error.
bool autostart_enabled();

// Writes the entry (creating its directory) or removes it. `program` is the path the process
// was started by; without one, the process's first command-line argument.
std::error_code set_autostart(bool enable);
std::error_code set_autostart(bool enable, std::string_view program);

// The entry's eight lines for the started `program` path: itself when it is absolute and
// exists, else "zelto" for the desktop to find on its search path. A path holding "%" is started
// through env, so that GLib's launcher loads the entry.
std::string autostart_entry(std::string_view program);

// One argument of an Exec line: quoted and escaped only when it holds a character that the
// desktop entry format reserves there, "%" always doubled.
std::string exec_argument(std::string_view argument);

}  // namespace zelto
