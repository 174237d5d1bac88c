#pragma once
// Runs one program to its end on the async runtime: no shell, standard input from the null
// device, standard output and error captured through their own pipes, a time limit. The
// child, its pipes and the limit are driven by the calling worker's reactor (a pidfd tells
// the exit); no thread waits for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace zelto::process {

struct Command {
  std::filesystem::path program;  // run as it is; a relative one is taken from the caller's directory
  std::vector<std::string> args;  // each one argument
  std::filesystem::path directory;  // the child's working directory
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced in the client's own
};

struct Finished {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
  int status = 0;   // as waitpid gives it
};
struct TimedOut {};

// Finished once the program ended and both pipes reached their end; TimedOut when the limit
// passed first (the program and every process of its group are then killed and reaped before
// this returns); the system error when the program could not be started or waited for.
// A run whose caller goes away (its task cancelled) kills the program the same way and
// reaps it in the background.
using Outcome = std::variant<Finished, TimedOut, std::error_code>;
boost::asio::awaitable<Outcome> run(const Command& command, std::chrono::steady_clock::duration limit);

// Kills every child still running, each with its whole process group, on the way out. Every
// child also gets SIGKILL when the client itself dies, however it dies.
void kill_all();

}  // namespace zelto::process
