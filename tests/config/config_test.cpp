/*
 * Checks where the configuration file lives, how it loads and how it is saved, using real files
 * below a temporary home. The tests write or save a file, then compare the text on disk or the
 * Config that load_config returns. Two rules recur: one bad value makes the whole file count as
 * defaults, and a save replaces the old content in one step. save_config returns something true on
 * failure, hence the ASSERT_FALSE around saves that must work.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/file_events.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;

class ConfigFile : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so no test sees a file saved by another.
  TempHome home;
  std::filesystem::path file() const { return home.config_dir() / "zelto" / "config.toml"; }
};

TEST_F(ConfigFile, path_follows_the_xdg_rule) {
  EXPECT_EQ(config_path(), file());
  // A relative value is ignored, and the path falls back to .config below the home directory.
  home.set_env("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(config_path(), home.home() / ".config" / "zelto" / "config.toml");
  EXPECT_FALSE(std::filesystem::exists(config_path().parent_path()));  // touches nothing
}

TEST_F(ConfigFile, missing_file_gives_the_defaults) { EXPECT_EQ(load_config(), Config{}); }

TEST_F(ConfigFile, first_start_writes_five_keys_in_order) {
  Config config;
  config.port = 43117;
  // server and notified_update are unset here, so neither gets a line; the other five are written
  // even when they hold their defaults.
  ASSERT_FALSE(save_config(config));
  EXPECT_EQ(read_text(file()),
            "close_to_tray = true\nnotifications = true\nport = 43117\n"
            "ask_download_location = true\nglobal_shortcuts = true\n");
  EXPECT_EQ(load_config(), config);
}

TEST_F(ConfigFile, every_key_round_trips_with_escaped_strings) {
  // Each field is given a value, and notified_update holds a quote, a backslash, a newline, a tab
  // and a control character, which must all be escaped to survive the reload.
  Config config{.server = "https://tasks.example.org:8443",
                .close_to_tray = false,
                .notifications = false,
                .port = 0,
                .ask_download_location = false,
                .global_shortcuts = false,
                .notified_update = "0.8.0 \"beta\"\\\n\t\x01"};
  ASSERT_FALSE(save_config(config));
  EXPECT_EQ(load_config(), config);
  // The expected first line is 42 characters long with its newline, so this also shows that server
  // comes first.
  EXPECT_EQ(read_text(file()).substr(0, 42), "server = \"https://tasks.example.org:8443\"\n");
}

struct LoadCase {
  const char* name;
  const char* text;
  Config expected;
};
// Makes a failing case print its name rather than the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }


class ConfigLoad : public ConfigFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigLoad, reads_the_file_or_falls_back_whole) {
  write_text(file(), GetParam().text);
  EXPECT_EQ(load_config(), GetParam().expected);
  EXPECT_EQ(read_text(file()), GetParam().text);  // a load never rewrites the file
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoad, ::testing::Values(
    LoadCase{"only_server", "server = \"https://z.example\"\n", {.server = "https://z.example"}},
    LoadCase{"unknown_keys_skipped", "server = \"https://z.example\"\n[old_settings]\ntheme = 3\n",
             {.server = "https://z.example"}},
    LoadCase{"port_zero_is_present", "port = 0\n", {.port = 0}},
    LoadCase{"port_max", "port = 65535\n", {.port = 65535}},
    LoadCase{"bool_as_string", "server = \"https://z.example\"\nnotifications = \"yes\"\n", {}},
    LoadCase{"port_too_large", "server = \"https://z.example\"\nport = 65536\n", {}},
    LoadCase{"port_negative", "port = -1\n", {}},
    LoadCase{"port_float", "port = 80.0\n", {}},
    LoadCase{"port_string", "port = \"80\"\n", {}},
    LoadCase{"server_number", "server = 3\n", {}},
    LoadCase{"not_toml", "server = \n[[[", {}},
    LoadCase{"not_utf8", "server = \"\xff\xfe\"\n", {}},
    LoadCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, a_directory_in_place_of_the_file_gives_the_defaults) {
  // Creates config.toml itself as a directory, so the path exists but can be neither read nor
  // replaced as a file.
  std::filesystem::create_directories(file());
  EXPECT_EQ(load_config(), Config{});
  EXPECT_TRUE(save_config(Config{}));  // the error comes back to the caller
}

TEST_F(ConfigFile, save_without_server_leaves_no_server_line) {
  ASSERT_FALSE(save_config({.server = "https://a.example"}));
  // The second save must drop the line the first one wrote: a save writes the whole Config and
  // does not merge with the file.
  ASSERT_FALSE(save_config({}));
  EXPECT_EQ(read_text(file()).find("server"), std::string::npos);
  EXPECT_FALSE(load_config().server);
}

// With no XDG value and no home directory at all the file lives below ".".
// Becoming a user without a password entry needs root; CI runs as root.
TEST_F(ConfigFile, without_any_config_dir_saves_below_the_working_directory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto work = home.root() / "work";
  std::filesystem::create_directories(work);
  // The child creates its directory here after giving up root, so other users need write access.
  std::filesystem::permissions(work, std::filesystem::perms::all);
  // The environment, working directory and user id change for the whole process, so a child takes
  // the changes and the test process keeps its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // chdir comes first, while still root, so the directories above need not be open to the new
    // user. Exit code 2 means the setup failed, 1 a wrong result.
    if (chdir(work.c_str()) != 0 || setuid(54321) != 0) _exit(2);
    bool ok = config_path() == "./zelto/config.toml" && !save_config({});
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(work / "zelto" / "config.toml"));
}


// A crash during a save (here: a kill at any moment) leaves the old file or the new one, whole;
// never a cut one, which would load as the defaults and lose the server.
TEST_F(ConfigFile, a_save_killed_at_any_moment_leaves_a_whole_file) {
  // Four MiB of text make each write long enough for a kill to land inside it. Both versions of
  // the file carry the same text, so the check below holds whichever one survives.
  Config config{.server = "https://first.example", .notified_update = std::string(4 << 20, '7')};
  ASSERT_FALSE(save_config(config));
  // A fixed seed repeats the same delays, from 1 to 20 ms, on each run.
  std::mt19937 random(6);
  for (int kill = 0; kill < 20; ++kill) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves without end, second.example first and then alternating, until the kill
      // stops it.
      for (int i = 0;; ++i) {
        config.server = i % 2 ? "https://first.example" : "https://second.example";
        (void)save_config(config);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 20));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const Config loaded = load_config();
    // A cut file would load as the defaults, which have no server.
    ASSERT_TRUE(loaded.server) << "kill " << kill << ": the file was cut";
    EXPECT_EQ(loaded.notified_update, config.notified_update);
  }
}

TEST_F(ConfigFile, a_save_reaches_the_disk_before_it_replaces_the_file) {
  // Set up before the save, so that it is there when the save happens.
  testing::FileEvents events;
  ASSERT_FALSE(save_config({.server = "https://a.example"}));
  EXPECT_TRUE(events.replaced_durably(file()));
}

TEST_F(ConfigFile, a_new_file_gets_the_usual_mode_and_a_linked_file_stays_a_link) {
  // The mask is pinned so the result does not depend on who runs the test: 0666 less 022 is 0644.
  // A private temporary file moved into place with mode 0600 would fail here.
  const auto old_mask = ::umask(022);
  ASSERT_FALSE(save_config({}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A dotfile manager keeps the real file elsewhere.
  const auto real = home.root() / "dotfiles" / "zelto.toml";
  write_text(real, "server = \"https://old.example\"\n");
  // The file from the first save has to go, since a link cannot be created over an existing path.
  std::filesystem::remove(file());
  std::filesystem::create_symlink(real, file());
  ASSERT_FALSE(save_config({.server = "https://new.example"}));
  // Renaming a new file over the link would still load the new server, so the link itself is
  // checked too.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(load_config().server, "https://new.example");
  // No temporary file may remain beside the link after the saves.
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename(), "config.toml") << "left behind";
}

}  // namespace
}  // namespace zelto
