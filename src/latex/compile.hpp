#pragma once
// Compiles a page's LaTeX bundle with the machine's TeX in a work directory of its own and
// gives the JSON reply for the page: {"error": code}, or {"ok", "pdf", "log"}.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "latex/bundle.hpp"
#include "latex/bundle_spool.hpp"
#include "latex/tex_programs.hpp"

namespace zelto::latex {

inline constexpr std::size_t kLogLimit = 200'000;
inline constexpr int kConcurrentCompiles = 2;  // the others wait their turn

// What a compile runs with: the program lookup and the time limit of each program run.
struct TexSetup {
  std::function<std::optional<std::filesystem::path>(std::string_view)> find = find_tex_program;
  std::chrono::steady_clock::duration run_limit = kTexRunLimit;
  // Inside bubblewrap when it works here; false for stand-ins that must reach outside.
  bool sandbox = true;
};

// Never fails: every outcome is one of the replies. The files are written, read and removed
// on the blocking pool; the TeX programs run one after another. The work directory is gone
// when the reply is given, and also after a compile that was abandoned on the way.
// The data of `bundle` may refer into `spool`, which must outlive the compile.
boost::asio::awaitable<nlohmann::json> compile_latex(Bundle bundle, TexSetup setup = {},
                                                     const BundleSpool* spool = nullptr);

// Ends every compile under way on the way out of the process: kills its programs and removes
// its work directory. Also run at exit.
void end_compiles();

// The end of `log` in at most `limit` bytes, starting on a character boundary.
std::string_view log_tail(std::string_view log, std::size_t limit = kLogLimit);

}  // namespace zelto::latex
