// The desktop-wide shortcuts of the real client, against a portal double on its private bus.

#include <gtest/gtest.h>

#include <chrono>

#include "support/client_fixture.hpp"
#include "support/portal_double.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// Each test sets its configuration and then starts the client itself, so the fixture only prepares
// the server and the portal.
class ShortcutsEndToEnd : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The routes are in place before any test calls start(), as the client may ask for them while
    // it boots.
    server_.on("GET", "/", testing::Reply::html(page("")));
    server_.on("GET", "/api/auth/me", testing::Reply::json(R"({"user":{"id":1}})"));
    server_.on("GET", "/api/workspaces", testing::Reply::json(R"({"workspaces":[]})"));
  }

  // Built after the base fixture, so bus_ already exists, and before the test body starts the
  // client.
  testing::PortalDouble portal_{bus_};
};

TEST_F(ShortcutsEndToEnd, show_and_quick_add_act_on_the_running_client) {
  configure();
  auto client = start();
  ASSERT_TRUE(client->wait_for_output("INFO zelto::shortcuts::portal: global shortcuts registered"));
  // Compared as a whole vector, so the order counts too: quick-add before show.
  EXPECT_EQ(portal_.bound(), (std::vector<testing::BoundShortcut>{{"quick-add", "Add a task", "CTRL+ALT+n"},
                                                                  {"show", "Open Zelto", "CTRL+ALT+l"}}));

  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  // The window is hidden first, so that its return below shows the shortcut at work.
  x11_.request_close("Zelto");
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  portal_.activate("show");
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));

  // An id that was not bound goes first: the single quick-add window and the running client below
  // show that it did no harm.
  portal_.activate("unknown");
  portal_.activate("quick-add");
  EXPECT_TRUE(x11_.wait_until_viewable("New task — Zelto", true));
  EXPECT_EQ(x11_.find("New task — Zelto").size(), 1u);
  EXPECT_TRUE(client->running());
}

TEST_F(ShortcutsEndToEnd, switched_off_in_the_configuration_the_portal_hears_nothing) {
  configure_with([](Config& config) { config.global_shortcuts = false; });
  auto client = start();
  // The shortcuts would have started before the main window was built and its page loaded.
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  ASSERT_TRUE(server_.wait_for_request("GET", "/", 30s));
  EXPECT_TRUE(portal_.calls().empty());
  EXPECT_EQ(client->output().find("global shortcuts"), std::string::npos) << client->output();
}

}  // namespace
}  // namespace zelto
