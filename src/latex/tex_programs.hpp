#pragma once
// The machine's TeX programs: finding one by name wherever TeX was installed, and running one
// in a work directory under TeX's safety settings with a time limit.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::latex {

inline constexpr std::chrono::steady_clock::duration kTexRunLimit = std::chrono::seconds(60);

// Where TeX programs are looked for, in order: the PATH entries (an empty one is the current
// directory), /usr/bin, /usr/local/bin, ~/.nix-profile/bin, /run/current-system/sw/bin, then
// bin/x86_64-linux and bin/aarch64-linux of every entry of `texlive_root`, in listing order.
std::vector<std::filesystem::path> tex_search_dirs(std::optional<std::string_view> path_variable,
                                                   std::optional<std::filesystem::path> home,
                                                   const std::filesystem::path& texlive_root = "/usr/local/texlive");

// The first `dir / name` that is a regular file (symbolic links followed).
std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     const std::vector<std::filesystem::path>& dirs);

// `name` in the search list of this process's PATH and home directory.
std::optional<std::filesystem::path> find_tex_program(std::string_view name);

struct TexOutput {
  std::string text;  // standard output then standard error, invalid UTF-8 as U+FFFD
};
struct TexFailure {
  std::string text;  // "latex_timeout", or the system's error text
};
using TexRun = std::variant<TexOutput, TexFailure>;

// Runs `program` with `args` in `work_dir`: no shell, standard input from the null device,
// file access of the TeX programs kept to the work directory, shell escape off; inside the
// bubblewrap `sandbox` when one is given (see tex_sandbox.hpp). The exit status plays no part.
boost::asio::awaitable<TexRun> run_tex_tool(const std::filesystem::path& work_dir, const std::filesystem::path& program,
                                            std::vector<std::string> args,
                                            std::chrono::steady_clock::duration limit = kTexRunLimit,
                                            std::optional<std::filesystem::path> sandbox = std::nullopt);

// "Permission denied (os error 13)": the system's text of the error and its number.
std::string os_error_text(const std::error_code& error);

}  // namespace zelto::latex
