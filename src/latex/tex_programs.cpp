/*
 * Turns a program name into a path by trying an ordered list of directories, and runs such a
 * program to its end, reducing the result to text or a failure. The search keeps no state, so each
 * lookup reads the environment and lists the TeX Live root afresh. A run takes its program path
 * from the caller and does no lookup itself.
 */
#include "latex/tex_programs.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "latex/tex_sandbox.hpp"
#include "platform/child_process.hpp"
#include "platform/utf8.hpp"
#include "platform/xdg.hpp"

namespace zelto::latex {

namespace fs = std::filesystem;

std::vector<fs::path> tex_search_dirs(std::optional<std::string_view> path_variable, std::optional<fs::path> home,
                                      const fs::path& texlive_root) {
  std::vector<fs::path> dirs;
  if (path_variable) {
    std::string_view rest = *path_variable;
    for (;;) {
      auto colon = rest.find(':');
      // The last entry has no colon, so the count is npos and the whole rest is taken: "/a::/b"
      // gives "/a", "" and "/b".
      dirs.emplace_back(rest.substr(0, colon));  // empty: looked up as a bare relative name
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.emplace_back("/usr/bin");
  dirs.emplace_back("/usr/local/bin");
  if (home) dirs.push_back(*home / ".nix-profile/bin");
  dirs.emplace_back("/run/current-system/sw/bin");
  std::error_code ec;
  // A missing root sets ec and ends the loop without throwing; the directories found so far still
  // stand.
  for (fs::directory_iterator it(texlive_root, ec), end; !ec && it != end; it.increment(ec)) {
    dirs.push_back(it->path() / "bin/x86_64-linux");
    dirs.push_back(it->path() / "bin/aarch64-linux");
  }
  return dirs;
}

std::optional<fs::path> find_program_in(std::string_view name, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tex_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  // A null pointer must not reach string_view, so an unset PATH becomes nullopt and adds no
  // entries.
  return find_program_in(name, tex_search_dirs(path ? std::optional<std::string_view>(path) : std::nullopt,
                                               xdg::home_dir()));
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

boost::asio::awaitable<TexRun> run_tex_tool(const fs::path& work_dir, const fs::path& program,
                                            std::vector<std::string> args, std::chrono::steady_clock::duration limit,
                                            std::optional<fs::path> sandbox) {
  process::Command command{program, std::move(args), work_dir,
                           // Reading and writing kept to the work directory, no shell escape,
                           // and log lines long enough that messages stay whole.
                           {{"openin_any", "p"}, {"openout_any", "p"}, {"shell_escape", "f"}, {"max_print_line", "1000"}}};
  if (sandbox) {
    // The real program goes into the sandbox's arguments here, so this must come before
    // command.program is replaced by the sandbox's own path.
    auto inside = sandboxed(work_dir, command.program, std::move(command.args));
    command.program = std::move(*sandbox);
    command.args = std::move(inside.args);
    command.env.insert(command.env.end(), inside.env.begin(), inside.env.end());
  }
  auto outcome = co_await process::run(command, limit);
  if (auto* finished = std::get_if<process::Finished>(&outcome)) {
    co_return TexOutput{utf8_lossy(finished->out) + utf8_lossy(finished->err)};
  }
  // The "latex_" prefix matters: compile.cpp's reply sends such text as an error code, and any
  // other failure text as the log.
  if (std::holds_alternative<process::TimedOut>(outcome)) co_return TexFailure{"latex_timeout"};
  co_return TexFailure{os_error_text(std::get<std::error_code>(outcome))};
}

}  // namespace zelto::latex
