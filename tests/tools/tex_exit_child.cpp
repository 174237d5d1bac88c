// Starts the program given as the first argument through run_tex_tool in the current
// directory, waits until the file named by the second argument exists, then exits while the
// run still goes on; with "hang" third, it waits to be killed instead, and with "sandbox"
// fourth, the run goes into the sandbox. The exit tests check that the program did not
// outlive the client.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "latex/tex_programs.hpp"
#include "latex/tex_sandbox.hpp"
#include "platform/runtime.hpp"

int main(int argc, char** argv) {
  using namespace zelto;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM STARTED_FILE [hang [sandbox]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path program = argv[1], started = argv[2];
  const bool hang = argc > 3 && std::string_view(argv[3]) == "hang";
  const bool sandbox = argc > 4 && std::string_view(argv[4]) == "sandbox";
  runtime::spawn([](std::filesystem::path program, bool sandbox) -> boost::asio::awaitable<void> {
    std::optional<std::filesystem::path> bwrap;
    if (sandbox) bwrap = co_await latex::find_sandbox();
    if (sandbox && !bwrap) std::abort();
    co_await latex::run_tex_tool(std::filesystem::current_path(), program, {}, latex::kTexRunLimit, bwrap);
  }(program, sandbox));
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (hang) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(0);
}
