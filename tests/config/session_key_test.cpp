// Each TEST runs in a process of its own (CTest), which the set-once key relies on.
#include "config/session_key.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

using testing::KeyringDaemon;
using testing::LogCapture;
using testing::lookup_secret;
using testing::PrivateBus;
using testing::SilentSecretService;
using testing::store_secret;
using testing::TempHome;

// The attributes that identify the entry in the keyring. The code under test has to use the same
// ones, or the tests would look at a different entry.
const testing::SecretAttributes kEntry{{"service", "zelto-desktop"}, {"username", "session-key"}};
// 64 hex digits, which decode to the 32 bytes of a session key.
const std::string kHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The reason in parentheses varies with the failure, so it may be any text that is not empty. The
// rest of the line must match exactly.
bool is_no_keyring_line(const std::string& line) {
  static const std::regex pattern(
      R"(INFO zelto::config: no system keyring \(.+\): session stored unencrypted \(0600\))");
  return std::regex_match(line, pattern);
}

// The members depend on each other in this order: the bus needs the home, the daemon needs both.
// Destruction runs in reverse, so the daemon goes before the bus it is connected to.
class Keyring : public ::testing::Test {
 protected:
  TempHome home;
  PrivateBus bus{home};
  KeyringDaemon keyring{home, bus};
};

TEST_F(Keyring, first_start_creates_an_entry_of_64_lower_case_hex_digits) {
  LogCapture log;
  // With no entry present this call makes a key, stores it as hex and returns the same bytes.
  auto key = fetch_session_key();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  auto stored = lookup_secret(kEntry);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::regex_match(*stored, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(*stored, crypto::hex_lower(*key));
  EXPECT_EQ(fetch_session_key(), key);  // found again, not replaced
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Keyring, init_publishes_the_key_of_the_entry) {
  ASSERT_TRUE(store_secret(kEntry, kHex));
  EXPECT_EQ(session_key(), nullptr);  // not set yet reads as no key
  init_session_key();
  ASSERT_NE(session_key(), nullptr);
  EXPECT_EQ(crypto::hex_lower(*session_key()), kHex);
}

struct EntryCase {
  const char* name;
  std::string stored;
  bool gives_key;  // the key of kHex
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because Keyring already derives from ::testing::Test; TestWithParam
// would add a second Test base.
class KeyringEntry : public Keyring, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(KeyringEntry, reads_the_stored_text_and_leaves_it_unchanged) {
  const auto& c = GetParam();
  ASSERT_TRUE(store_secret(kEntry, c.stored));
  LogCapture log;
  auto key = fetch_session_key();
  if (c.gives_key) {
    ASSERT_TRUE(key);
    EXPECT_EQ(crypto::hex_lower(*key), kHex);
  } else {
    EXPECT_FALSE(key);
  }
  EXPECT_TRUE(log.lines().empty());
  // Text that gives no key must survive as well. Replacing it with a new key would destroy
  // whatever the entry held.
  EXPECT_EQ(lookup_secret(kEntry), c.stored);
}

// White space around the digits is ignored, but not between them, and either case is accepted.
// What remains must be exactly 64 hex digits: 62, 63 and 66 are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyringEntry,
    ::testing::Values(EntryCase{"lower_case", kHex, true}, EntryCase{"upper_case", upper(kHex), true},
                      EntryCase{"trailing_newline", kHex + "\n", true},
                      EntryCase{"white_space_around", " \t" + kHex + "\r\n ", true},
                      EntryCase{"sixty_two_digits", kHex.substr(0, 62), false},
                      EntryCase{"sixty_six_digits", kHex + "ab", false},
                      EntryCase{"sixty_three_digits", kHex.substr(0, 63), false},
                      EntryCase{"one_non_hex_character", kHex.substr(0, 63) + "g", false},
                      EntryCase{"space_inside", kHex.substr(0, 32) + " " + kHex.substr(32), false},
                      EntryCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Locks the daemon's login collection, as a screen lock or a logout of the keyring does.
void lock_login_collection(const PrivateBus& bus) {
  GError* error = nullptr;
  // Opens a connection of its own and not GIO's shared one, so closing it below does not affect
  // other users of the bus. The MESSAGE_BUS_CONNECTION flag makes GIO send the Hello call that a
  // bus expects before any other message.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(connection) << error->message;
  const gchar* paths[] = {"/org/freedesktop/secrets/collection/login"};
  // Lock takes an array of object paths; the count of 1 is passed because paths has no terminating
  // null. The call gives up after 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  // The connection is released before the reply is checked, because a failed ASSERT returns at
  // once and would leak it.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  ASSERT_TRUE(reply) << error->message;
  g_variant_unref(reply);
}

// The unlock prompt cannot be shown here, as when the user dismisses it: the entry stays
// unreadable, which is no reason to make a new key over it.
TEST_F(Keyring, a_locked_entry_gives_no_key_and_no_new_key) {
  ASSERT_TRUE(store_secret(kEntry, kHex));
  // Locking comes after storing, since the entry has to exist before it can become unreadable.
  lock_login_collection(bus);
  LogCapture log;
  EXPECT_FALSE(fetch_session_key());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(is_no_keyring_line(log.lines()[0])) << log.lines()[0];
}

TEST(KeyringLocked, a_new_key_that_cannot_be_stored_is_not_used) {
  TempHome home;
  PrivateBus bus(home);
  KeyringDaemon keyring(home, bus, KeyringDaemon::Login::none);
  LogCapture log;
  // A key that exists only in memory would be lost at exit, and a session encrypted with it could
  // not be read on the next start. The result is therefore no key at all.
  EXPECT_FALSE(fetch_session_key());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(log.lines()[0],
                               std::regex("WARN zelto::config: cannot store the session key in the keyring: .+")))
      << log.lines()[0];
  EXPECT_FALSE(lookup_secret(kEntry));
}

TEST(KeyringMissing, no_session_bus_logs_one_info_line_and_gives_no_key) {
  TempHome home;
  // Nothing listens at this path inside the temporary home, so connecting to the bus fails.
  home.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
  LogCapture log;
  EXPECT_FALSE(fetch_session_key());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(is_no_keyring_line(log.lines()[0])) << log.lines()[0];
}

TEST(KeyringMissing, bus_without_secret_service_logs_one_info_line_and_gives_no_key) {
  TempHome home;
  PrivateBus bus(home);
  LogCapture log;
  init_session_key();
  EXPECT_EQ(session_key(), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(is_no_keyring_line(log.lines()[0])) << log.lines()[0];
}

TEST(KeyringMissing, secret_service_that_never_answers_gives_up_after_the_wait) {
  TempHome home;
  PrivateBus bus(home);
  SilentSecretService silent(bus);
  LogCapture log;
  // The wait is cut to 300 ms to keep the test short. The line expected below is the WARN of the
  // waiting side, not the INFO line that a failed lookup logs.
  init_session_key(fetch_session_key, std::chrono::milliseconds(300));
  EXPECT_EQ(session_key(), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN zelto::config: system keyring did not answer: session stored unencrypted (0600)"});
}

// The waiting side, with a keyring lookup the test controls.
class KeyWait : public ::testing::Test {
 protected:
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by mutex and signalled through changed. Each wait tests its flag, so a
  // notification sent before the other side waits is not lost.
  bool release = false, finished = false;

  // A lookup that answers `key` only once the test releases it.
  std::function<std::optional<SessionKey>()> held_lookup(std::optional<SessionKey> key) {
    // The lambda uses the fixture's members through this, possibly after init_session_key has
    // given up. A test that uses it must call release_and_wait() before it ends, or the lookup
    // would be left waiting on destroyed objects.
    return [this, key] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return release; });
      finished = true;
      changed.notify_all();
      return key;
    };
  }
  void release_and_wait() {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return finished; });
  }
};

TEST_F(KeyWait, a_late_answer_is_ignored_for_this_run) {
  LogCapture log;
  // The lookup cannot answer before release_and_wait(), so the 50 ms always run out and the
  // outcome does not depend on timing.
  init_session_key(held_lookup(SessionKey(32, 7)), std::chrono::milliseconds(50));
  EXPECT_EQ(session_key(), nullptr);
  release_and_wait();
  EXPECT_EQ(session_key(), nullptr);
  EXPECT_EQ(log.count("WARN zelto::config: system keyring did not answer: session stored unencrypted (0600)"), 1u);
}

TEST_F(KeyWait, a_lookup_that_ends_without_an_answer_logs_the_warning_at_once) {
  LogCapture log;
  // A wait far beyond any test time-out: only the closed channel can end it.
  init_session_key([]() -> std::optional<SessionKey> { throw std::runtime_error("lost"); }, std::chrono::hours(1));
  // The exception must not leave init_session_key. It counts as a missing answer, with the same
  // warning as a time-out.
  EXPECT_EQ(session_key(), nullptr);
  EXPECT_EQ(log.count("WARN zelto::config: system keyring did not answer: session stored unencrypted (0600)"), 1u);
}

TEST_F(KeyWait, the_key_is_set_once_and_later_calls_change_nothing) {
  init_session_key([] { return std::optional<SessionKey>(SessionKey(32, 1)); }, std::chrono::hours(1));
  ASSERT_NE(session_key(), nullptr);
  init_session_key([] { return std::optional<SessionKey>(SessionKey(32, 2)); }, std::chrono::hours(1));
  // The second lookup offers bytes of value 2; finding 1 shows that the first result was kept.
  EXPECT_EQ(*session_key(), SessionKey(32, 1));
}

// An empty optional is an answer, unlike a time-out or an exception. init_session_key adds no line
// of its own here, since fetch_session_key already logs why a keyring is unusable.
TEST_F(KeyWait, an_answer_without_a_key_is_final_and_silent) {
  LogCapture log;
  init_session_key([] { return std::optional<SessionKey>(); }, std::chrono::hours(1));
  EXPECT_EQ(session_key(), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zelto
