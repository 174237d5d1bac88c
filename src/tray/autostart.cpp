#include "tray/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/xdg.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The first NUL-terminated field of the kernel's copy of our command line.
std::string first_argument() {
  const auto cmdline = files::read_file("/proc/self/cmdline");
  if (!cmdline) return {};
  return cmdline->substr(0, cmdline->find('\0'));
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string program_path(std::string_view program) {
  std::string path(program);
  if (!path.empty() && path.front() == '/' && exists(path)) return path;
  return "zelto";
}

// A key file's string value keeps backslashes and line breaks only escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

fs::path autostart_path() { return xdg::config_home() / "autostart" / "zelto.desktop"; }

bool autostart_enabled() { return exists(autostart_path().string()); }

std::string exec_argument(std::string_view argument) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";
  static constexpr std::string_view kEscapedInQuotes = "\"`$\\";
  const bool quote = argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') out += '%';
    else if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return escape_value(out);
}

std::string autostart_entry(std::string_view program) {
  const std::string path = program_path(program);
  // GLib will not load an entry whose first word names no program, and it looks before it turns
  // "%%" back into "%": a path holding "%" is handed to env, which GLib finds.
  const std::string_view launcher = path.find('%') == std::string::npos ? "" : "env ";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Zelto\n"
      "Exec={}{} --hidden\n"
      "Icon=zelto\n"
      "X-GNOME-Autostart-enabled=true\n"
      "X-KDE-autostart-after=panel\n"
      "NoDisplay=true\n",
      launcher, exec_argument(path));
}

std::error_code set_autostart(bool enable) { return set_autostart(enable, first_argument()); }

std::error_code set_autostart(bool enable, std::string_view program) {
  const fs::path path = autostart_path();
  std::error_code error;
  if (!enable) {
    // unlink, not remove: a directory in the entry's place is not ours to delete.
    if (exists(path.string()) && ::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
    return {};
  }
  fs::create_directories(path.parent_path(), error);
  if (error) return error;
  return files::write_in_place(path, autostart_entry(program));
}

}  // namespace zelto
