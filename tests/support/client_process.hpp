#pragma once
// The real `zelto` binary as a child process, and an X display of the test's own for it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace zelto::testing {

// The client as a child process; its output goes to a file the test reads.
class Client {
 public:
  Client(const std::filesystem::path& log, std::vector<std::string> args);
  ~Client();  // SIGTERM when still running

  std::string output() const;
  ::testing::AssertionResult wait_for_output(const std::string& text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }
  bool running();
  ::testing::AssertionResult wait_for_exit(int* status, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A helper program found on PATH (or by absolute path), its output to `log`; SIGTERM at the end.
class Helper {
 public:
  Helper(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

 private:
  pid_t pid_ = -1;
};

// An X display of the test's own, so that tests running side by side never see each
// other's windows. DISPLAY points at it for the rest of the test.
class Display {
 public:
  explicit Display(TempHome& home);
  ~Display();

 private:
  pid_t pid_ = -1;
};

}  // namespace zelto::testing
