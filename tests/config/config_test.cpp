#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace zelto {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;

class ConfigFile : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path file() const { return home.config_dir() / "zelto" / "config.toml"; }
};

TEST_F(ConfigFile, path_follows_the_xdg_rule) {
  EXPECT_EQ(config_path(), file());
  home.set_env("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(config_path(), home.home() / ".config" / "zelto" / "config.toml");
  EXPECT_FALSE(std::filesystem::exists(config_path().parent_path()));  // touches nothing
}

TEST_F(ConfigFile, missing_file_gives_the_defaults) { EXPECT_EQ(load_config(), Config{}); }

TEST_F(ConfigFile, first_start_writes_five_keys_in_order) {
  Config config;
  config.port = 43117;
  ASSERT_FALSE(save_config(config));
  EXPECT_EQ(read_text(file()),
            "close_to_tray = true\nnotifications = true\nport = 43117\n"
            "ask_download_location = true\nglobal_shortcuts = true\n");
  EXPECT_EQ(load_config(), config);
}

TEST_F(ConfigFile, every_key_round_trips_with_escaped_strings) {
  Config config{.server = "https://tasks.example.org:8443",
                .close_to_tray = false,
                .notifications = false,
                .port = 0,
                .ask_download_location = false,
                .global_shortcuts = false,
                .notified_update = "0.8.0 \"beta\"\\\n\t\x01"};
  ASSERT_FALSE(save_config(config));
  EXPECT_EQ(load_config(), config);
  EXPECT_EQ(read_text(file()).substr(0, 42), "server = \"https://tasks.example.org:8443\"\n");
}

struct LoadCase {
  const char* name;
  const char* text;
  Config expected;
};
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
  std::filesystem::create_directories(file());
  EXPECT_EQ(load_config(), Config{});
  EXPECT_TRUE(save_config(Config{}));  // the error comes back to the caller
}

TEST_F(ConfigFile, save_without_server_leaves_no_server_line) {
  ASSERT_FALSE(save_config({.server = "https://a.example"}));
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
  std::filesystem::permissions(work, std::filesystem::perms::all);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    if (chdir(work.c_str()) != 0 || setuid(54321) != 0) _exit(2);
    bool ok = config_path() == "./zelto/config.toml" && !save_config({});
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(work / "zelto" / "config.toml"));
}

}  // namespace
}  // namespace zelto
