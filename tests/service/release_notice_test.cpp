/*
 * Checks which version strings count as newer and when a release check announces one. answer()
 * sets the fake server's reply, check() runs one release check to its end, and the outcome is read
 * from the recorded notifications, the saved config and the live config. A check too soon after
 * the last one sends no request, so tests advance the stepped clock by kReleaseCheckInterval
 * between checks that must ask.
 */
#include "service/release_notice.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace zelto::testing {
namespace {

TEST(ReleaseVersions, compare_the_first_three_numeric_parts) {
  struct Case {
    const char* version;
    bool newer;
  };
  // "0.7.2-beta" is newer because its third part is 2, while "0.7.1-rc.2" has the parts 0, 7, 1
  // and equals the running version. A plus sign before digits is accepted. 4294967296 is 2^32, one
  // more than 32 unsigned bits hold, and does not count as newer.
  for (const Case& c : {Case{"0.8.0", true}, Case{"1.0", true}, Case{"0.7.2-beta", true}, Case{"0.7.+2", true},
                        Case{"0.7.1-rc.2", false}, Case{"0.7.1", false}, Case{"v1.0.0", false}, Case{"0.7", false},
                        Case{"0.7.4294967296", false}, Case{"0..9", false}, Case{"", false}})
    EXPECT_EQ(is_newer_version(c.version, "0.7.1"), c.newer) << c.version;
  // next_version_part() takes its part off the front of `rest`, splitting at dots and dashes. Two
  // dots in a row give an empty part instead of being merged.
  std::string_view rest = "1..2-x";
  std::vector<std::string> parts;
  while (auto part = next_version_part(rest)) parts.emplace_back(*part);
  EXPECT_EQ(parts, (std::vector<std::string>{"1", "", "2", "x"}));
}

class ReleaseNotice : public ServiceFixture {
 protected:
  // The live config is replaced by what the file gives, so both copies agree before a test looks
  // for changes in either.
  void SetUp() override {
    start_gateway();
    *proxy->config.write() = load_config();
  }
  void check() { runtime::block_on(release_check(*service, "W1")); }
  // The argument is pasted in as raw JSON: a string must bring its own quotes, which lets a test
  // also send a number such as 8.
  void answer(const std::string& version_json) {
    server.on("GET", "/api/releases", Reply::json(R"({"latest":{"desktop":{"version":)" + version_json + "}}}"));
  }
};

TEST_F(ReleaseNotice, announces_a_newer_version_once_and_records_it_everywhere) {
  answer(R"("0.8.0")");
  check();
  ASSERT_EQ(record->notifications().size(), 1u);
  const auto notice = record->notifications()[0];
  EXPECT_EQ(notice.title, "Zelto");
  EXPECT_EQ(notice.body, "Zelto 0.8.0 is available: see what's new and how to update.");
  EXPECT_EQ(notice.route, "/w/W1/whats-new");
  EXPECT_FALSE(notice.task_id);
  EXPECT_EQ(load_config().notified_update, "0.8.0");
  EXPECT_EQ(proxy->config.read()->notified_update, "0.8.0");

  // A save of the live copy (the tray's check items) keeps the version.
  {
    auto config = proxy->config.write();
    config->notifications = false;
    // save_config() returns something that tests true on failure, so false means the file was
    // written.
    ASSERT_FALSE(save_config(*config));
  }
  EXPECT_EQ(load_config().notified_update, "0.8.0");

  check();  // within 6 hours: no request
  EXPECT_EQ(requests_to("/api/releases"), 1u);
  stepped.advance(kReleaseCheckInterval);
  check();  // asked again, already announced
  EXPECT_EQ(requests_to("/api/releases"), 2u);
  EXPECT_EQ(record->notifications().size(), 1u);
}

TEST_F(ReleaseNotice, is_silent_for_the_running_version_a_number_and_a_failure) {
  for (const char* version : {R"("0.7.1")", "8", R"("v1.0.0")"}) {
    answer(version);
    check();
    // Without this the next check would fall inside the interval and ask nothing. Three versions
    // and the failing reply then make the 4 requests counted below.
    stepped.advance(kReleaseCheckInterval);
  }
  server.on("GET", "/api/releases", Reply::status_only(500));
  check();
  EXPECT_EQ(requests_to("/api/releases"), 4u);
  EXPECT_TRUE(record->notifications().empty());
  EXPECT_FALSE(load_config().notified_update);
}

// A version is shown in a notification and kept in config.toml: more than 64 bytes or a control
// character is no version at all.
TEST_F(ReleaseNotice, a_version_too_long_or_with_a_control_character_is_silent_and_saved_nowhere) {
  const std::string longest = "1.0.0-" + std::string(58, 'a');  // 64 bytes
  // The first is one byte over the limit, 65 in all. The escapes are decoded by the JSON parser,
  // so the version itself holds the control character; U+0085 lies outside ASCII and takes two
  // bytes in UTF-8.
  const std::vector<std::string> refused = {
      '"' + longest + "b\"",  R"("1.0.0\u0000x")", R"("1.0.0\n")", R"("1.0.0\u007f")", R"("1.0.0\u0085")",
      "\"1.0.0-" + std::string(1'000'000, 'x') + '"'};
  for (const std::string& version : refused) {
    answer(version);
    check();
    stepped.advance(kReleaseCheckInterval);
  }
  EXPECT_EQ(requests_to("/api/releases"), 6u);
  EXPECT_TRUE(record->notifications().empty());
  EXPECT_FALSE(load_config().notified_update);
  EXPECT_FALSE(proxy->config.read()->notified_update);

  // Exactly 64 bytes is still accepted, which shows that the limit is inclusive and that the
  // earlier refusals do not block a later good version.
  answer("\"" + longest + "\"");
  check();
  ASSERT_EQ(record->notifications().size(), 1u);
  EXPECT_EQ(load_config().notified_update, longest);
}

TEST_F(ReleaseNotice, french_text) {
  home.set_env("LC_ALL", "fr_FR.UTF-8");
  answer(R"("0.8.0")");
  check();
  ASSERT_EQ(record->notifications().size(), 1u);
  EXPECT_EQ(record->notifications()[0].body,
            "Zelto 0.8.0 est disponible : voyez les nouveautés et comment mettre à jour.");
}

}  // namespace
}  // namespace zelto::testing
