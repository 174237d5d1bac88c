// The registration with the desktop portal, against a portal double on a private bus.

#include "shortcuts/global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "support/log_capture.hpp"
#include "support/portal_double.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using testing::BoundShortcut;

constexpr const char* kRegistered = "INFO zelto::shortcuts::portal: global shortcuts registered";
// Ends where the reason begins, so lines are matched by this prefix and the reason is checked
// apart.
constexpr const char* kUnavailable = "INFO zelto::shortcuts::portal: global shortcuts unavailable: ";

// The ids `run_shortcuts` hands over; shared, since the listening thread may outlive a test.
struct Activations {
  // Guards `ids`, which the listening thread fills while the test reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ids;

  ::testing::AssertionResult wait_for(std::size_t count) {
    // The caller must not hold the mutex, as it is locked here. The predicate is tested before
    // sleeping, so activations that came early count too. After 30 seconds the lock is held again,
    // which makes reading the size for the message valid.
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, 30s, [&] { return ids.size() >= count; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << ids.size() << " activation(s)";
  }
};

class GlobalShortcuts : public ::testing::Test {
 protected:
  // Runs after the members are built, so the bus is already up, but before `start`. C.UTF-8 gives
  // the English descriptions; a test may set another language before it starts the thread.
  GlobalShortcuts() { home.set_env("LANG", "C.UTF-8"); }

  ~GlobalShortcuts() override {
    // The portal and the bus go first: the listening ends when the connection closes.
    portal.reset();
    bus.reset();
    // `finish` may have joined already, and a second join would throw. A thread still joinable
    // when its member is destroyed would end the whole program.
    if (thread.joinable()) thread.join();
  }

  void start() {
    // `run_shortcuts` does not return while it listens, so it gets its own thread. The lambdas
    // copy the shared pointer and do not capture the fixture.
    thread = std::thread([activations = activations] {
      run_shortcuts([activations](const std::string& id) {
        std::lock_guard lock(activations->mutex);
        activations->ids.push_back(id);
        activations->changed.notify_all();
      });
    });
  }

  // Waits for the end of a registration that failed.
  void finish() { thread.join(); }

  ::testing::AssertionResult wait_for_line(const std::string& line) {
    // 600 rounds of 50 ms, so about 30 seconds before giving up. A prefix is enough for a match.
    for (int i = 0; i < 600; ++i) {
      for (const auto& l : log.lines())
        if (l.starts_with(line)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "no line \"" << line << "\"";
  }

  // Reads the log as it is now; after a failed start, call `finish` first so that the line has
  // been written.
  std::vector<std::string> unavailable_lines() const {
    std::vector<std::string> found;
    for (const auto& line : log.lines())
      if (line.starts_with(kUnavailable)) found.push_back(line);
    return found;
  }

  // The order matters: the bus is built from the home and the portal from the bus, so each must be
  // declared after what it uses.
  testing::TempHome home;
  std::unique_ptr<testing::PrivateBus> bus = std::make_unique<testing::PrivateBus>(home);
  std::unique_ptr<testing::PortalDouble> portal = std::make_unique<testing::PortalDouble>(*bus);
  testing::LogCapture log;
  std::shared_ptr<Activations> activations = std::make_shared<Activations>();
  std::thread thread;
};

TEST_F(GlobalShortcuts, registers_both_shortcuts_with_english_descriptions) {
  start();
  ASSERT_TRUE(wait_for_line(kRegistered));
  const auto calls = portal->calls();
  // Stops the test before the indexing below if a call is missing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "CreateSession");
  EXPECT_EQ(calls[1].method, "BindShortcuts");
  // Fresh tokens of the object-path alphabet, one per request.
  const std::regex token("[A-Za-z0-9_]+");
  EXPECT_TRUE(std::regex_match(calls[0].options.at("handle_token"), token));
  EXPECT_TRUE(std::regex_match(calls[0].options.at("session_handle_token"), token));
  EXPECT_TRUE(std::regex_match(calls[1].options.at("handle_token"), token));
  EXPECT_NE(calls[0].options.at("handle_token"), calls[1].options.at("handle_token"));
  // The order of the list is checked too, along with the trigger proposed for each shortcut.
  EXPECT_EQ(portal->bound(), (std::vector<BoundShortcut>{{"quick-add", "Add a task", "CTRL+ALT+n"},
                                                         {"show", "Open Zelto", "CTRL+ALT+l"}}));
  EXPECT_EQ(portal->parent_window(), "");
  EXPECT_TRUE(unavailable_lines().empty());
}

TEST_F(GlobalShortcuts, describes_the_shortcuts_in_french_in_a_french_environment) {
  // Set after the bus is running but before `start`, so the language is read by the registration
  // itself.
  home.set_env("LANG", "fr_FR.UTF-8");
  start();
  ASSERT_TRUE(wait_for_line(kRegistered));
  EXPECT_EQ(portal->bound(), (std::vector<BoundShortcut>{{"quick-add", "Ajouter une tâche", "CTRL+ALT+n"},
                                                         {"show", "Ouvrir Zelto", "CTRL+ALT+l"}}));
}

// The id "unknown" was never bound and still arrives: ids are not filtered here, so the receiver
// must cope with ones it does not know.
TEST_F(GlobalShortcuts, hands_over_every_activation_in_order) {
  start();
  ASSERT_TRUE(wait_for_line(kRegistered));
  portal->activate("show");
  portal->activate("quick-add");
  portal->activate("unknown");
  ASSERT_TRUE(activations->wait_for(3));
  // Taken only after the wait, which locks the same mutex; the other way round the test would
  // deadlock.
  std::lock_guard lock(activations->mutex);
  EXPECT_EQ(activations->ids, (std::vector<std::string>{"show", "quick-add", "unknown"}));
}

// The handle is normally expected as an object path; the registration must succeed with a plain
// string as well.
TEST_F(GlobalShortcuts, takes_a_session_handle_sent_as_a_string) {
  portal->set_session_handle_as_string(true);
  start();
  ASSERT_TRUE(wait_for_line(kRegistered));
}

// Waiting for the registration first makes this the end of a working session and not a failed
// start. Losing the connection then must end `run_shortcuts`, or `finish` would hang, and must not
// be logged as unavailable.
TEST_F(GlobalShortcuts, ends_quietly_when_the_bus_goes_away) {
  start();
  ASSERT_TRUE(wait_for_line(kRegistered));
  portal.reset();
  bus.reset();
  finish();
  EXPECT_TRUE(unavailable_lines().empty());
}

struct FailureCase {
  std::string name;
  // Runs before the thread starts, so the portal already has its answers when the first call
  // comes.
  std::function<void(testing::PortalDouble&)> arrange;
  std::size_t calls;  // what the portal got before the client gave up
  std::string reason;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// `GlobalShortcuts` is already a test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class GlobalShortcutsRefused : public GlobalShortcuts, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GlobalShortcutsRefused, logs_one_line_and_hears_no_activation) {
  GetParam().arrange(*portal);
  start();
  // The join waits for the failure to be logged, so the checks below need no polling. If the
  // registration succeeded, this would block.
  finish();
  const auto lines = unavailable_lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
  EXPECT_EQ(log.count(kRegistered), 0u);
  EXPECT_EQ(portal->calls().size(), GetParam().calls);
}

// One call means that it stopped after CreateSession, two that BindShortcuts was refused. Response
// 1 is reported as a cancellation, 2 by its number. The session handle is checked before binding,
// so a wrong one stops at one call and is quoted in the reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalShortcutsRefused,
    ::testing::Values(
        FailureCase{"session_cancelled", [](auto& p) { p.set_create_response(1); }, 1, "cancelled by the user"},
        FailureCase{"session_failed", [](auto& p) { p.set_create_response(2); }, 1, "response 2"},
        FailureCase{"binding_cancelled", [](auto& p) { p.set_bind_response(1); }, 2, "cancelled by the user"},
        FailureCase{"binding_failed", [](auto& p) { p.set_bind_response(2); }, 2, "response 2"},
        FailureCase{"wrong_session_handle",
                    [](auto& p) { p.set_session_handle("/org/freedesktop/portal/desktop/session/1_1/other"); }, 1,
                    "unexpected session handle /org/freedesktop/portal/desktop/session/1_1/other"},
        FailureCase{"session_handle_not_a_path", [](auto& p) { p.set_session_handle("not a path"); }, 1,
                    "unexpected session handle not a path"}));

// The bus still runs, so the connection succeeds and it is the portal call that has no one to
// answer it.
TEST_F(GlobalShortcuts, without_a_portal_logs_that_shortcuts_are_unavailable) {
  portal.reset();
  start();
  finish();
  ASSERT_EQ(unavailable_lines().size(), 1u);
  EXPECT_EQ(log.count(kRegistered), 0u);
}

TEST_F(GlobalShortcuts, without_a_session_bus_logs_that_shortcuts_are_unavailable) {
  // Points to a socket that does not exist, so connecting itself fails although the fixture's bus
  // is running.
  home.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
  start();
  finish();
  EXPECT_EQ(unavailable_lines().size(), 1u);
}

}  // namespace
}  // namespace zelto
