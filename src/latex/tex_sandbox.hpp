#pragma once
// The confinement of the TeX programs: a document comes from a page, and LuaTeX's Lua opens
// any file it likes whatever TeX's own settings say. Each run goes into a bubblewrap sandbox
// of its own: new namespaces (no network, its processes end with the client), the system's
// programs, libraries and TeX files read-only, the work directory the only place it can
// write, and nothing of the user's home.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto::latex {

// bwrap from PATH when it can make its namespaces here (tried once per path); none when it
// is missing or cannot, which is logged once.
boost::asio::awaitable<std::optional<std::filesystem::path>> find_sandbox();

// What runs `program` with `args` in `work` inside the sandbox: bwrap's arguments, the
// program's path as seen inside, and the environment that keeps TeX's own files in `work`.
struct SandboxedRun {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
SandboxedRun sandboxed(const std::filesystem::path& work, const std::filesystem::path& program,
                       std::vector<std::string> args);

}  // namespace zelto::latex
