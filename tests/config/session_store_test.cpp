/*
 * Checks how a cookie jar is written to disk, read back, migrated and cleared. A save turns the
 * jar into JSON text and writes it to session.enc when a key is given or to session.json when none
 * is, and an encrypted save also removes the clear file. A load with a key tries the encrypted
 * file first and falls back to the clear one; without a key it reads the clear one alone. Loading
 * changes neither file, so damaged or foreign data stays until the next save replaces it. The
 * tests share a fixture that keeps both files under a temporary home.
 */
#include "config/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/file_events.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::LogCapture;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

const SessionKey kKey(32, 0x42);
// Of the same length as kKey, so a load under the wrong key fails at decryption and not on the key
// size.
const SessionKey kOtherKey(32, 0x17);
// The default path of a cookie set from /login is /, so cookies stored from this URL are also sent
// to kServer.
const std::string kUrl = "https://tasks.example.org/login";
const std::string kServer = "https://tasks.example.org/";

unsigned mode_of(const fs::path& p) {
  // Starts zeroed, so a file that cannot be examined gives mode 0 and fails the comparison with
  // 0600. The mask removes the file type bits.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class SessionFiles : public ::testing::Test {
 protected:
  TempHome home;
  fs::path dir = home.data_dir() / "zelto";
  fs::path plain = dir / "session.json";
  fs::path sealed = dir / "session.enc";

  // Builds a separate jar on each call, running on the real clock. The shared pointer lets threads
  // hold on to it.
  std::shared_ptr<CookieJar> jar_with(std::vector<std::string> set_cookies) {
    auto jar = std::make_shared<CookieJar>();
    jar->store(kUrl, set_cookies);
    return jar;
  }
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    // directory_iterator throws if the directory is missing, so an empty result also proves that
    // it exists. Its order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SessionFiles, session_text_is_a_pretty_array_of_ordered_records) {
  Cookie c;
  c.raw = *parse_set_cookie("sid=abc; HttpOnly; Path=/api");
  c.domain = "tasks.example.org";
  c.path = "/api";
  c.path_from_attribute = true;
  c.expires = Seconds(sys_days(year_month_day{year(2030), January, 2d})) + hours(3) + minutes(4) + seconds(5);
  // d sets neither path nor expires. These defaults appear in the text as ["/", false] and
  // "SessionEnd", while host_only being false selects "Suffix".
  Cookie d;
  d.raw = *parse_set_cookie("lang=fr; Domain=example.org");
  d.domain = "example.org";
  d.host_only = false;
  // The text is compared byte for byte, so member order, indentation and the final newline are all
  // part of the format.
  EXPECT_EQ(session_text({c, d}),
            R"([
  {
    "raw_cookie": "sid=abc; HttpOnly; Path=/api",
    "path": [
      "/api",
      true
    ],
    "domain": {
      "HostOnly": "tasks.example.org"
    },
    "expires": {
      "AtUtc": "2030-01-02T03:04:05Z"
    }
  },
  {
    "raw_cookie": "lang=fr; Domain=example.org",
    "path": [
      "/",
      false
    ],
    "domain": {
      "Suffix": "example.org"
    },
    "expires": "SessionEnd"
  }
]
)");
  EXPECT_EQ(session_text({}), "[]\n");
  auto back = parse_session_text(session_text({c, d}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  // The cookies are compared through their text, which covers each field that is written to the
  // file.
  EXPECT_EQ(session_text(*back), session_text({c, d}));
}

struct TextCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> cookies;  // none: not a session text
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SessionText : public ::testing::TestWithParam<TextCase> {};

std::string record(const std::string& raw, const std::string& path, const std::string& domain,
                   const std::string& expires) {
  // Nothing is escaped or quoted except raw. The other three arguments are pieces of JSON, so a
  // string such as "SessionEnd" has to bring its own quotes.
  return R"({"raw_cookie": ")" + raw + R"(", "path": )" + path + R"(, "domain": )" + domain + R"(, "expires": )" +
         expires + "}";
}
const std::string kGood = record("a=1", R"(["/", false])", R"({"HostOnly": "h.org"})", R"("SessionEnd")");

TEST_P(SessionText, reads_only_well_formed_records) {
  const auto& c = GetParam();
  auto parsed = parse_session_text(c.text);
  // An empty session and an unreadable one must stay distinct: "[]" gives zero cookies, "{}" gives
  // no value at all.
  ASSERT_EQ(parsed.has_value(), c.cookies.has_value());
  if (parsed) {
    EXPECT_EQ(parsed->size(), *c.cookies);
  }
}

// A single malformed record refuses the whole text. The domain kinds NotPresent and Empty are
// different: they are valid but match no host, so three records with one of each leave 1 cookie.
// Unknown members are skipped, whereas a missing one is an error.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionText,
    ::testing::Values(
        TextCase{"empty_array", "[]", 0}, TextCase{"one_record", "[" + kGood + "]", 1},
        TextCase{"offset_and_fraction_in_expiry",
                 "[" + record("a=1", R"(["/", true])", R"({"Suffix": "h.org"})",
                              R"({"AtUtc": "2099-01-01T01:00:00.123456+01:00"})") + "]",
                 1},
        TextCase{"domain_not_present_is_accepted_and_dropped",
                 "[" + kGood + "," + record("b=1", R"(["/", false])", R"("NotPresent")", R"("SessionEnd")") + "," +
                     record("c=1", R"(["/", false])", R"("Empty")", R"("SessionEnd")") + "]",
                 1},
        TextCase{"unknown_members_are_ignored",
                 R"([{"raw_cookie": "a=1", "path": ["/", false], "domain": {"HostOnly": "h"}, "expires": "SessionEnd", "x": 1}])",
                 1},
        TextCase{"not_json", "hello", std::nullopt}, TextCase{"truncated", "[" + kGood.substr(0, 40), std::nullopt},
        TextCase{"object_instead_of_array", "{}", std::nullopt},
        TextCase{"missing_member", R"([{"raw_cookie": "a=1", "path": ["/", false], "expires": "SessionEnd"}])",
                 std::nullopt},
        TextCase{"raw_cookie_without_equals",
                 "[" + record("junk", R"(["/", false])", R"({"HostOnly": "h"})", R"("SessionEnd")") + "]",
                 std::nullopt},
        TextCase{"path_of_one_element",
                 "[" + record("a=1", R"(["/"])", R"({"HostOnly": "h"})", R"("SessionEnd")") + "]", std::nullopt},
        TextCase{"unknown_domain_kind",
                 "[" + record("a=1", R"(["/", false])", R"({"Exact": "h"})", R"("SessionEnd")") + "]", std::nullopt},
        TextCase{"bad_expiry_text",
                 "[" + record("a=1", R"(["/", false])", R"({"HostOnly": "h"})", R"({"AtUtc": "tomorrow"})") + "]",
                 std::nullopt},
        TextCase{"invalid_utf8", "[\"\xff\"]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFiles, first_start_with_a_key_gives_an_empty_store_and_writes_nothing) {
  auto jar = load_cookie_store(&kKey);
  EXPECT_TRUE(jar->cookies().empty());
  // The directory is there but empty: looking for a session creates no file.
  EXPECT_TRUE(names_in_dir().empty());
}

TEST_F(SessionFiles, save_with_a_key_writes_nonce_text_and_tag_and_removes_the_clear_file) {
  // A clear file must exist beforehand, or its absence after the save would prove nothing.
  write_text(plain, "[]\n");
  auto jar = jar_with({"sid=abc; HttpOnly", "lang=fr; Max-Age=86400"});
  save_cookie_store(*jar, &kKey);
  EXPECT_FALSE(fs::exists(plain));
  ASSERT_TRUE(fs::exists(sealed));
  // AES-GCM cipher text is as long as its clear text, so the file is the 12-byte nonce, the text
  // and the 16-byte tag, with no further header.
  EXPECT_EQ(fs::file_size(sealed), 12 + session_text(jar->cookies()).size() + 16);
  EXPECT_EQ(mode_of(sealed), 0600u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"session.enc"});  // no temporary file left
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "sid=abc; lang=fr");
}

TEST_F(SessionFiles, every_save_draws_a_new_nonce) {
  auto jar = jar_with({"sid=abc"});
  save_cookie_store(*jar, &kKey);
  std::string first = read_text(sealed);
  save_cookie_store(*jar, &kKey);
  std::string second = read_text(sealed);
  // The first 12 bytes are the nonce. Using one twice under the same key breaks AES-GCM: the two
  // cipher texts reveal the XOR of their clear texts, and tags can be forged. Even an unchanged
  // jar therefore needs a new one.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
}

TEST_F(SessionFiles, save_without_a_key_writes_the_clear_text_with_mode_0600) {
  auto jar = jar_with({"sid=abc"});
  save_cookie_store(*jar, nullptr);
  EXPECT_EQ(read_text(plain), session_text(jar->cookies()));
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_FALSE(fs::exists(sealed));
}

TEST_F(SessionFiles, file_under_another_key_is_ignored_kept_and_overwritten_by_the_next_save) {
  save_cookie_store(*jar_with({"old=1"}), &kOtherKey);
  std::string foreign = read_text(sealed);
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "");
  // Loading must not delete or rewrite what it cannot decrypt, because the right key may be
  // available on a later start.
  EXPECT_EQ(read_text(sealed), foreign);

  write_text(plain, session_text(jar_with({"plain=1"})->cookies()));
  // With the encrypted file unreadable, the clear file is used, and both stay in place.
  auto jar = load_cookie_store(&kKey);
  EXPECT_EQ(jar->cookie_header_for(kServer), "plain=1");
  EXPECT_EQ(read_text(sealed), foreign);
  EXPECT_TRUE(fs::exists(plain));

  // The save is what settles it: it replaces the foreign file and removes the clear one.
  save_cookie_store(*jar, &kKey);
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "plain=1");
  EXPECT_FALSE(fs::exists(plain));
}

struct DamageCase {
  const char* name;
  std::function<std::string(const std::string&)> damage;  // of a good session.enc
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// SessionFiles already derives from ::testing::Test, so only the parameter interface is added.
class DamagedSessionFile : public SessionFiles, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedSessionFile, falls_back_to_the_clear_file_and_changes_nothing) {
  save_cookie_store(*jar_with({"sealed=1"}), &kKey);
  std::string damaged = GetParam().damage(read_text(sealed));
  write_text(sealed, damaged);
  std::string clear_text = session_text(jar_with({"plain=1"})->cookies());
  write_text(plain, clear_text);

  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "plain=1");
  // With the fallback gone as well, the load has to end in an empty store, not in an error.
  fs::remove(plain);
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "");
  EXPECT_EQ(read_text(sealed), damaged);
}

// The lengths lie around the layout of nonce and tag: 11 bytes cannot hold the nonce, 12 leave
// nothing after it, and 12 + 15 is one byte short of the tag. Cutting off the last byte damages
// the tag itself.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedSessionFile,
    ::testing::Values(
        DamageCase{"shorter_than_a_nonce", [](const std::string& s) { return s.substr(0, 11); }},
        DamageCase{"nonce_only", [](const std::string& s) { return s.substr(0, 12); }},
        DamageCase{"shorter_than_the_tag", [](const std::string& s) { return s.substr(0, 12 + 15); }},
        DamageCase{"truncated", [](const std::string& s) { return s.substr(0, s.size() - 1); }},
        DamageCase{"one_bit_flipped",
                   [](std::string s) {
                     // Byte 20 lies behind the 12-byte nonce, inside the cipher text. The tag
                     // covers it, so one changed bit makes decryption fail.
                     s[20] ^= 1;
                     return s;
                   }},
        DamageCase{"empty", [](const std::string&) { return std::string(); }},
        DamageCase{"clear_text_instead", [](const std::string&) { return std::string("[]\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFiles, encrypted_text_that_is_not_a_session_falls_back) {
  std::string nonce(12, 'n');
  // Encrypted correctly under the right key, so decryption succeeds and it is the parser that
  // refuses the text. The fallback has to cover this step too.
  write_text(sealed, nonce + *crypto::aes256gcm_encrypt(kKey, nonce, "not json"));
  write_text(plain, session_text(jar_with({"plain=1"})->cookies()));
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "plain=1");
}

TEST_F(SessionFiles, damaged_clear_file_gives_an_empty_store_and_stays) {
  write_text(plain, "[{\"raw_cookie\": ");
  EXPECT_TRUE(load_cookie_store(nullptr)->cookies().empty());
  // The unreadable text is left as it was, not replaced with an empty session.
  EXPECT_EQ(read_text(plain), "[{\"raw_cookie\": ");
}

TEST_F(SessionFiles, without_a_key_the_encrypted_file_is_not_read) {
  save_cookie_store(*jar_with({"sealed=1"}), &kKey);
  EXPECT_TRUE(load_cookie_store(nullptr)->cookies().empty());
}

TEST_F(SessionFiles, cookie_without_expiry_survives_a_reload) {
  save_cookie_store(*jar_with({"sid=abc"}), &kKey);
  auto jar = load_cookie_store(&kKey);
  ASSERT_EQ(jar->cookies().size(), 1u);
  // A cookie without an expiry has to come back still without one. Saving it again then writes
  // "SessionEnd" and no made-up date.
  EXPECT_FALSE(jar->cookies()[0].expires);
  EXPECT_EQ(jar->cookie_header_for(kServer), "sid=abc");
  save_cookie_store(*jar, nullptr);
  EXPECT_NE(read_text(plain).find("\"expires\": \"SessionEnd\""), std::string::npos);
}

TEST_F(SessionFiles, expired_cookie_is_saved_but_not_loaded) {
  // The jar starts two days in the past. "old" lives for one day and so ends yesterday by the real
  // clock, while "fresh" lives for 365 days.
  Seconds now = CookieJar::system_now() - days(2);
  CookieJar jar([&] { return now; });
  jar.store(kUrl, {"old=1; Max-Age=86400", "fresh=1; Max-Age=31536000"});
  // The jar's clock captured now by reference, so it sees the new time.
  now += days(2);  // "old" expired yesterday
  save_cookie_store(jar, nullptr);
  EXPECT_NE(read_text(plain).find("\"raw_cookie\": \"old=1; Max-Age=86400\""), std::string::npos);
  // load_cookie_store judges expiry by the real clock, so "old" is dropped here although the file
  // still holds it.
  EXPECT_EQ(load_cookie_store(nullptr)->cookie_header_for(kServer), "fresh=1");
}

TEST_F(SessionFiles, loaded_cookies_keep_domain_path_and_flags) {
  save_cookie_store(*jar_with({"a=1; Domain=example.org; Path=/api; Secure", "b=2"}), nullptr);
  auto jar = load_cookie_store(nullptr);
  // Each query removes one reason to match. The first host differs from the one that set the
  // cookies, so host-only b is left out; the second is plain http, which excludes the Secure a;
  // the third lies outside /api.
  EXPECT_EQ(jar->cookie_header_for("https://other.example.org/api/x"), "a=1");
  EXPECT_EQ(jar->cookie_header_for("http://tasks.example.org/api/x"), "b=2");
  EXPECT_EQ(jar->cookie_header_for("https://tasks.example.org/"), "b=2");
}

TEST_F(SessionFiles, failed_save_logs_and_keeps_the_previous_file) {
  save_cookie_store(*jar_with({"first=1"}), nullptr);
  // The encrypted save ends in a rename onto session.enc, and a file cannot be renamed over a
  // directory.
  fs::create_directories(sealed);  // a rename over a directory fails
  LogCapture log;
  save_cookie_store(*jar_with({"second=1"}), &kKey);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN zelto::config: cannot save session: Is a directory"});
  EXPECT_EQ(load_cookie_store(nullptr)->cookie_header_for(kServer), "first=1");
  // The clear file is removed only after the encrypted one is in place, so it is still here. The
  // temporary file of the failed save is gone.
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"session.enc", "session.json"}));
}

TEST_F(SessionFiles, concurrent_saves_leave_one_whole_file) {
  std::vector<std::shared_ptr<CookieJar>> jars;
  // The second cookie has a name of 4000 bytes, which with its value stays within the limit of
  // 4096. It makes the file large enough for writes to overlap.
  for (int i = 0; i < 8; ++i) jars.push_back(jar_with({"n=" + std::to_string(i), std::string(4000, 'x') + "=1"}));
  std::vector<std::thread> threads;
  for (auto& jar : jars)
    threads.emplace_back([jar] {
      for (int k = 0; k < 20; ++k) save_cookie_store(*jar, &kKey);
    });
  for (auto& t : threads) t.join();
  // Any of the 8 jars may have saved last, but each holds 2 cookies. A mix of two writers would
  // fail the tag check and load as an empty store.
  EXPECT_EQ(load_cookie_store(&kKey)->cookies().size(), 2u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"session.enc"});
}

TEST_F(SessionFiles, migration_moves_a_clear_session_into_encrypted_storage) {
  save_cookie_store(*jar_with({"sid=abc"}), nullptr);
  auto jar = load_cookie_store(&kKey);
  LogCapture log;
  // The jar was filled from the clear file. Migrating saves it under the key, and that save
  // removes the clear file.
  migrate_plain_session(*jar, &kKey);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO zelto::config: existing session moved to encrypted storage"});
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"session.enc"});
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "sid=abc");
}

TEST_F(SessionFiles, migration_keeps_the_encrypted_cookies_over_the_clear_ones) {
  save_cookie_store(*jar_with({"sealed=1"}), &kKey);
  write_text(plain, session_text(jar_with({"plain=1"})->cookies()));
  // The load takes the encrypted file because it can be decrypted, so the jar holds sealed=1
  // alone. The clear cookies are discarded, not merged.
  migrate_plain_session(*load_cookie_store(&kKey), &kKey);
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(load_cookie_store(&kKey)->cookie_header_for(kServer), "sealed=1");
}

TEST_F(SessionFiles, migration_does_nothing_without_a_key_or_without_a_clear_file) {
  LogCapture log;
  // The jar holds a cookie, yet nothing is written: the clear file on disk triggers the move, not
  // the contents of the jar.
  migrate_plain_session(*jar_with({"a=1"}), &kKey);
  EXPECT_TRUE(names_in_dir().empty());
  save_cookie_store(*jar_with({"a=1"}), nullptr);
  migrate_plain_session(*load_cookie_store(nullptr), nullptr);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"session.json"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionFiles, failed_migration_does_not_claim_the_move) {
  save_cookie_store(*jar_with({"sid=abc"}), nullptr);
  fs::create_directories(sealed);
  LogCapture log;
  migrate_plain_session(*load_cookie_store(&kKey), &kKey);
  // The save reports its own failure. The line about the move must not follow it, and the clear
  // file must stay as the only copy.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN zelto::config: cannot save session: Is a directory"});
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(SessionFiles, clear_empties_the_jar_and_removes_both_files) {
  auto jar = jar_with({"sid=abc"});
  save_cookie_store(*jar, nullptr);
  save_cookie_store(*jar_with({"x=1"}), &kOtherKey);
  // The save under a key has just removed the clear file, so it is written again to have both
  // present.
  write_text(plain, "[]\n");
  clear_session(*jar);
  EXPECT_TRUE(jar->cookies().empty());
  EXPECT_TRUE(names_in_dir().empty());
}

TEST_F(SessionFiles, clear_without_files_succeeds_silently) {
  LogCapture log;
  CookieJar jar;
  clear_session(jar);
  // Files that are already missing are no failure, so nothing is logged.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionFiles, data_dir_follows_the_xdg_rule) {
  EXPECT_EQ(app_data_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  // The XDG specification treats an empty value as unset and tells programs to ignore relative
  // paths, so both fall back to .local/share under the home directory.
  for (const char* value : {"relative/data", ""}) {
    home.set_env("XDG_DATA_HOME", value);
    EXPECT_EQ(app_data_dir(), home.home() / ".local" / "share" / "zelto");
  }
  EXPECT_TRUE(fs::is_directory(home.home() / ".local" / "share" / "zelto"));
}

TEST_F(SessionFiles, write_private_file_replaces_the_whole_file_with_mode_0600) {
  fs::create_directories(dir);
  // Longer than the new text, so a write without truncation would leave a visible rest. The mode
  // is then widened to 0644, so 0600 can only come from the write.
  write_text(dir / "f", "old content that is longer");
  ::chmod((dir / "f").c_str(), 0644);
  // A result that tests true is an error, so false means success.
  ASSERT_FALSE(write_private_file(dir / "f", "new"));
  EXPECT_EQ(read_text(dir / "f"), "new");
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  // The parent directory is not created by this function; a missing one is reported to the caller.
  EXPECT_TRUE(write_private_file(dir / "missing" / "f", "x"));
}


TEST_F(SessionFiles, a_save_reaches_the_disk_before_it_replaces_the_file) {
  auto jar = jar_with({"sid=1; Path=/"});
  {
    // The inner scope ends this watch before the encrypted save begins, so each save is judged by
    // its own events.
    testing::FileEvents events;
    save_cookie_store(*jar, nullptr);
    EXPECT_TRUE(events.replaced_durably(plain));
  }
  testing::FileEvents events;
  save_cookie_store(*jar, &kKey);
  EXPECT_TRUE(events.replaced_durably(sealed));
}

}  // namespace
}  // namespace zelto
