#include "latex/tex_sandbox.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include "latex/tex_programs.hpp"
#include "platform/child_process.hpp"
#include "platform/log.hpp"

namespace zelto::latex {
namespace {

namespace fs = std::filesystem;

// Everything that confines a run, before what is bound of the machine.
constexpr std::array<std::string_view, 5> kIsolation = {"--unshare-all", "--die-with-parent", "--new-session",
                                                        "--cap-drop", "ALL"};

// What TeX reads of the machine besides /usr: its configuration, fonts, formats and the
// dynamic linker's cache; the stores of the declarative distributions. Not /etc as a whole:
// the password database and every other system file stay out of a document's reach.
constexpr std::array<std::string_view, 8> kSystemFiles = {
    "/etc/texmf", "/etc/fonts", "/etc/ld.so.cache", "/etc/alternatives",
    "/etc/perl",  "/var/lib/texmf", "/nix/store", "/run/current-system"};

// The top-level directories that merged-/usr systems make symbolic links into /usr.
constexpr std::array<std::string_view, 6> kUsrLinks = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

void add(std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (auto word : words) args.emplace_back(word);
}

// The machine, read-only: /usr and the links into it, the TeX files.
void add_system(std::vector<std::string>& args) {
  add(args, {"--ro-bind", "/usr", "/usr"});
  for (auto top : kUsrLinks) {
    std::error_code ec;
    const fs::path path(top);
    if (fs::is_symlink(path, ec)) {
      add(args, {"--symlink", fs::read_symlink(path, ec).string(), top});
    } else if (fs::is_directory(path, ec)) {
      add(args, {"--ro-bind", top, top});
    }
  }
  for (auto path : kSystemFiles) add(args, {"--ro-bind-try", path, path});
}

// A TeX installed elsewhere (a TeX Live in the home directory): its whole tree, read-only,
// when the program lies in its bin/ARCH; else the program's own directory.
std::optional<fs::path> install_root(const fs::path& program_dir) {
  for (std::string_view inside : {"/usr/", "/nix/store/"}) {
    if (program_dir.string().starts_with(inside)) return std::nullopt;
  }
  if (program_dir.parent_path().filename() == "bin") return program_dir.parent_path().parent_path();
  return program_dir;
}

std::vector<std::string> isolation() { return {kIsolation.begin(), kIsolation.end()}; }

// Tried once per path: a bwrap that cannot make namespaces fails at once.
boost::asio::awaitable<bool> works(const fs::path& bwrap) {
  std::vector<std::string> args = isolation();
  add_system(args);
  add(args, {"--dev", "/dev", "--proc", "/proc", "--", "/usr/bin/true"});
  const process::Command command{bwrap, std::move(args), "/", {}};  // named: g++ 12 mishandles a temporary here
  auto ran = co_await process::run(command, std::chrono::seconds(30));
  auto* finished = std::get_if<process::Finished>(&ran);
  co_return finished && finished->status == 0;
}

}  // namespace

boost::asio::awaitable<std::optional<fs::path>> find_sandbox() {
  static std::mutex mutex;
  static std::map<fs::path, bool> tried;  // bwrap's path: whether it works
  static bool warned = false;
  // Looked up on PATH alone: a PATH without it is how bwrap is kept out.
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    for (std::string_view rest = path;;) {
      auto colon = rest.find(':');
      if (colon != 0 && !rest.empty()) dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  auto bwrap = find_program_in("bwrap", dirs);
  std::optional<bool> known;
  if (bwrap) {
    std::lock_guard lock(mutex);
    if (auto it = tried.find(*bwrap); it != tried.end()) known = it->second;
  }
  if (bwrap && !known) {
    const bool ok = co_await works(*bwrap);
    std::lock_guard lock(mutex);
    known = tried.emplace(*bwrap, ok).first->second;
  }
  if (bwrap && *known) co_return bwrap;
  std::lock_guard lock(mutex);
  if (!std::exchange(warned, true)) {
    log::warn(target::app, "{}: TeX programs run without a sandbox, with TeX's own restrictions only",
              bwrap ? "bwrap cannot create namespaces here" : "bwrap is not installed");
  }
  co_return std::nullopt;
}

SandboxedRun sandboxed(const fs::path& work, const fs::path& program, std::vector<std::string> args) {
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  if (ec) real = program;  // fails inside as it would outside
  SandboxedRun run{isolation(), {}};
  add_system(run.args);
  // /tmp empty and the work directory at its own path: the only place that can be written.
  add(run.args, {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  if (auto root = install_root(real.parent_path())) add(run.args, {"--ro-bind", root->string(), root->string()});
  add(run.args, {"--bind", work.string(), work.string(), "--chdir", work.string(), "--", real.string()});
  run.args.insert(run.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // TeX's own caches and settings (LuaTeX's font cache among them) in the work directory.
  const std::string dir = work.string();
  const char* path = std::getenv("PATH");
  run.env = {{"HOME", dir},
             {"TMPDIR", dir},
             {"TEXMFVAR", dir + "/.texmf-var"},
             {"TEXMFCACHE", dir + "/.texmf-var"},
             {"TEXMFCONFIG", dir + "/.texmf-config"},
             // latexmk finds the engine beside itself.
             {"PATH", real.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  return run;
}

}  // namespace zelto::latex
