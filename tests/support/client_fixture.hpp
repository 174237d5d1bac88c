#pragma once
// The real `zelto` binary as a child process under an X display of the test's own, with its
// own HOME, a private session bus and the fake Zelto server: what a person starting the client
// would see.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/client_process.hpp"
#include "support/fake_server.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"
#include "support/x11_windows.hpp"

namespace zelto::testing {

// Where the `zelto` binary was built: ZELTO_BINARY_DIR, else the working directory, which CTest
// sets to the build directory.
std::filesystem::path binary_dir();

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // config.toml on the fake server; `edit` changes the rest.
  void configure(bool close_to_tray = true);
  void configure_with(const std::function<void(Config&)>& edit);

  // The client with `args`, once its gateway listens.
  std::unique_ptr<Client> start(std::vector<std::string> args = {});
  // The gateway's port, from its start line.
  static unsigned port(Client& client);

  std::filesystem::path opened_path() const { return home_.root() / "opened.txt"; }
  std::string opened() const;
  ::testing::AssertionResult wait_for_opened(const std::string& url);

  // For a person to look at; tests assert nothing on pixels.
  void screenshot(const std::string& name);
  static std::string page(const std::string& script);

  TempHome home_;
  PrivateBus bus_{home_};
  Display display_{home_};
  FakeServer server_;
  X11Windows x11_;
};

}  // namespace zelto::testing
