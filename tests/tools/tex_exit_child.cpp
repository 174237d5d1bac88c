// Starts the program given as the only argument through run_tex_tool in the current
// directory, waits until the file named by the second argument exists, then exits while the
// run still goes on. The exit test checks that the program did not outlive the client.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "latex/tex_programs.hpp"
#include "platform/runtime.hpp"

int main(int argc, char** argv) {
  using namespace zelto;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROGRAM STARTED_FILE\n", argv[0]);
    return 2;
  }
  const std::filesystem::path program = argv[1], started = argv[2];
  runtime::spawn([](std::filesystem::path program) -> boost::asio::awaitable<void> {
    co_await latex::run_tex_tool(std::filesystem::current_path(), program, {});
  }(program));
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::exit(0);
}
