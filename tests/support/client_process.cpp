/*
 * Starts the programs a test needs as child processes and ends them with it. Client and Helper
 * share one spawn routine that sends output to a file, and Client polls that file and the child's
 * state. Display starts Xvfb by itself, because it must learn the display number through a pipe
 * before it can set DISPLAY. Each destructor that signals a child also waits for it, so no zombie
 * stays behind.
 */
#include "support/client_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelto::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts `argv` (searched on PATH) with no input and both outputs appended to `log`.
pid_t spawn_logged(std::vector<std::string> argv, const fs::path& log) {
  // posix_spawnp wants mutable pointers ended by a null. They point into `argv`, taken by value,
  // which outlives the call.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open of 1, so both outputs share one open file and one position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

Client::Client(const fs::path& log, std::vector<std::string> args) : log_(log) {
  const char* build = std::getenv("ZELTO_BINARY_DIR");
  std::vector<std::string> argv{(fs::path(build ? build : ".") / "zelto").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn_logged(argv, log);
}

Client::~Client() {
  if (running()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Client::output() const { return fs::exists(log_) ? read_text(log_) : ""; }

::testing::AssertionResult Client::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return ::testing::AssertionSuccess();
    // Gives up at once when the client is gone, rather than waiting out the timeout.
    if (!running()) break;
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "no \"" << text << "\" in the client's output:\n" << output();
}

// Polls without blocking. waitpid reaps the child and can report it just once, so the status is
// stored for wait_for_exit, and `exited_` keeps later calls, and the destructor's kill, off a pid
// the system may have reused.
bool Client::running() {
  if (exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    status_ = status;
  }
  return !exited_;
}

::testing::AssertionResult Client::wait_for_exit(int* status, std::chrono::milliseconds timeout) {
  // `status` gets the raw wait status, to be read with WIFEXITED and the like; on a timeout it is
  // left untouched.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) {
      *status = status_;
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "the client is still running";
}

Helper::Helper(const std::vector<std::string>& argv, const fs::path& log) : pid_(spawn_logged(argv, log)) {}

Helper::~Helper() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

Display::Display(TempHome& home) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // pipe() sets no close-on-exec flag, so the child inherits the write end under this same number.
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Off the test's own output: a server still holding it would keep CTest waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the loop below would hang if Xvfb died early: end of file comes once every write
  // end is closed.
  close(fds[1]);
  // The read blocks until Xvfb is ready and writes its number: "99\n" makes DISPLAY ":99". End of
  // file without a digit leaves this empty, which counts as a failed start.
  std::string number;
  char c;
  while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (rc != 0 || number.empty()) throw std::runtime_error("cannot start Xvfb");
  home.set_env("DISPLAY", ":" + number);
}

Display::~Display() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zelto::testing
