/*
 * Prepares the surroundings of a client run and reads back what the client did. SetUp fills the
 * environment, a configure method writes the config, and start launches the client and waits for
 * its log line, from which port() then reads the number. What the client opened is found by
 * polling the file that the fake opener writes.
 */
#include "support/client_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace zelto::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path binary_dir() {
  const char* build = std::getenv("ZELTO_BINARY_DIR");
  return fs::absolute(build ? build : ".");
}

void ClientFixture::SetUp() {
  // A fake opener records what the client hands to the desktop.
  const fs::path bin = home_.root() / "bin";
  // Appends one line per call, so earlier addresses stay in the file for wait_for_opened to find.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_path().string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // In front of the old PATH, so the fake is found before an installed xdg-open.
  home_.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  home_.set_env("NO_COLOR", "1");
  home_.set_env("ZELTO_LOG", "zelto=debug,info");
  home_.set_env("LANG", "C.UTF-8");
}

void ClientFixture::configure(bool close_to_tray) {
  configure_with([close_to_tray](Config& config) { config.close_to_tray = close_to_tray; });
}

void ClientFixture::configure_with(const std::function<void(Config&)>& edit) {
  Config config;
  // Set before `edit` runs, so an edit may still replace it.
  config.server = server_.url();
  edit(config);
  // ASSERT leaves just this function: the calling test goes on with the failure recorded.
  ASSERT_FALSE(save_config(config));
}

std::unique_ptr<Client> ClientFixture::start(std::vector<std::string> args) {
  auto client = std::make_unique<Client>(home_.root() / "client.log", std::move(args));
  // EXPECT rather than ASSERT, so the client is returned even if the line did not come.
  EXPECT_TRUE(client->wait_for_output("local proxy on 127.0.0.1:"));
  return client;
}

unsigned ClientFixture::port(Client& client) {
  const std::string out = client.output();
  const std::string marker = "local proxy on 127.0.0.1:";
  const auto at = out.find(marker);
  // stoul stops at the first character that is no digit, so a tail of "8123\nnext line" gives
  // 8123.
  return at == std::string::npos ? 0 : unsigned(std::stoul(out.substr(at + marker.size())));
}

std::string ClientFixture::opened() const { return fs::exists(opened_path()) ? read_text(opened_path()) : ""; }

::testing::AssertionResult ClientFixture::wait_for_opened(const std::string& url) {
  // 600 rounds of 50 ms, so about 30 seconds before it gives up.
  for (int i = 0; i < 600; ++i) {
    if (opened().find(url) != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "the opener got: " << opened();
}

void ClientFixture::screenshot(const std::string& name) {
  const fs::path dir = binary_dir() / "screenshots";
  fs::create_directories(dir);
  const std::string command = "import -window root '" + (dir / (name + ".png")).string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "screenshot failed";
}

std::string ClientFixture::page(const std::string& script) {
  return "<!doctype html><html><head><title>Board</title></head><body style=\"font:24px sans-serif\">"
         "<h1>Zelto board</h1><p>Served by the fake server through the gateway.</p><script>" +
         script + "</script></body></html>";
}

}  // namespace zelto::testing
