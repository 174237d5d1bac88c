/*
 * Checks where the configuration, data, cache and download directories are found as the
 * environment, `user-dirs.dirs` and the password database vary. The order for the first three is
 * an absolute XDG value, then HOME, then the user's password entry, then the working directory.
 * Tests that change variables in this process go through `TempHome`; the one that has to change
 * user forks, so that the loss of root stays in the child.
 */
#include "platform/xdg.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace zelto::xdg {
namespace {

// One value given to all three XDG variables at once, and the path expected. The text of `home` is
// not used: `h` only means that HOME points to the temporary home.
struct XdgCase {
  const char* name;
  std::optional<std::string> xdg_value;
  std::optional<std::string> home;
  std::string expected;  // "{home}" stands for the test's home directory
};
void PrintTo(const XdgCase& c, std::ostream* os) { *os << c.name; }


class XdgRule : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgRule, takes_absolute_values_only_then_the_home_directory) {
  testing::TempHome temp;
  auto& c = GetParam();
  temp.set_env("XDG_CONFIG_HOME", c.xdg_value);
  temp.set_env("XDG_DATA_HOME", c.xdg_value);
  temp.set_env("XDG_CACHE_HOME", c.xdg_value);
  temp.set_env("HOME", c.home ? std::optional<std::string>(c.home->empty() ? "" : temp.home().string())
                              : std::nullopt);
  // `{home}` leads to a different folder for each function, such as `.config`, while an XDG value
  // is expected from all three as it stands.
  auto expect = [&](const char* below) {
    if (c.expected == "{home}") return (temp.home() / below).string();
    return c.expected;
  };
  EXPECT_EQ(config_home().string(), expect(".config"));
  EXPECT_EQ(data_home().string(), expect(".local/share"));
  EXPECT_EQ(cache_home().string(), expect(".cache"));
}

// A relative value counts the same as an empty or unset one, so `relative/dir` must lead to
// `.config` below the home directory.
INSTANTIATE_TEST_SUITE_P(Cases, XdgRule, ::testing::Values(
    XdgCase{"absolute", "/srv/xdg", "h", "/srv/xdg"},
    XdgCase{"relative", "relative/dir", "h", "{home}"},
    XdgCase{"empty", "", "h", "{home}"},
    XdgCase{"unset", std::nullopt, "h", "{home}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XdgHome, falls_back_to_the_password_database) {
  testing::TempHome temp;
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because `getpwuid` returns storage that a later lookup may overwrite.
  std::string expected = entry->pw_dir ? entry->pw_dir : "";
  // HOME unset and HOME empty must both lead to the password entry.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    temp.set_env("HOME", home);
    temp.set_env("XDG_CONFIG_HOME", std::nullopt);
    if (expected.empty()) {
      EXPECT_EQ(config_home(), ".");
    } else {
      EXPECT_EQ(config_home(), std::filesystem::path(expected) / ".config");
    }
  }
}

}  // namespace
}  // namespace zelto::xdg

namespace zelto::xdg {
namespace {

// A user without a password-database entry and without HOME gets the working directory.
// Needs root to become such a user; CI runs as root.
TEST(XdgHome, without_any_home_uses_the_working_directory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without an entry";
  uid_t stranger = 54321;
  // The fallback under test is reached only if this id has no entry; with one, its directory would
  // be used.
  ASSERT_EQ(getpwuid(stranger), nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    // Called as root, `setuid` gives up the privilege for good, which is why it happens in the
    // child. Exit code 2 tells this failure from 1, a wrong directory.
    if (setuid(stranger) != 0) _exit(2);
    bool ok = config_home() == "." && data_home() == "." && cache_home() == "." && !home_dir();
    // `_exit` keeps the child from returning into the rest of the test run and from flushing
    // output buffers copied from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelto::xdg

namespace zelto::xdg {
namespace {

struct UserDirCase {
  const char* name;
  std::string file;                     // user-dirs.dirs; "" writes none
  std::optional<std::string> expected;  // "{home}" stands for the test's home directory
};
void PrintTo(const UserDirCase& c, std::ostream* os) { *os << c.name; }

class UserDir : public ::testing::TestWithParam<UserDirCase> {};

TEST_P(UserDir, reads_the_download_line_of_user_dirs) {
  testing::TempHome temp;
  const auto& c = GetParam();
  if (!c.file.empty()) testing::write_text(temp.config_dir() / "user-dirs.dirs", c.file);
  std::optional<std::filesystem::path> expected;
  if (c.expected) {
    std::string text = *c.expected;
    // `{home}` is six characters long, so `{home}/B` becomes the temporary home followed by `/B`.
    if (text.starts_with("{home}")) text = temp.home().string() + text.substr(6);
    expected = text;
  }
  EXPECT_EQ(user_dir("DOWNLOAD"), expected);
}

// A value counts only if it is absolute or starts with `$HOME/`, so `$HOMEPATH/x` must not be read
// as `$HOME` with `PATH/x` after it. Spaces around the name and the `=` are accepted, a slash at
// the end is dropped, and `\"` inside the quotes stands for a quote. The name must match in full:
// `XDG_DOWNLOADS_DIR` is a different variable.
INSTANTIATE_TEST_SUITE_P(Cases, UserDir, ::testing::Values(
    UserDirCase{"below_home", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
                "{home}/Downloads"},
    UserDirCase{"home_itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "{home}"},
    UserDirCase{"absolute", "  XDG_DOWNLOAD_DIR = \"/srv/files/\"\n", "/srv/files"},
    UserDirCase{"escaped_quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "{home}/My \"Files\""},
    UserDirCase{"last_line_wins", "XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", "{home}/B"},
    UserDirCase{"relative_is_ignored", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
    UserDirCase{"other_variable_of_home", "XDG_DOWNLOAD_DIR=\"$HOMEPATH/x\"\n", std::nullopt},
    UserDirCase{"other_directories_only", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOADS_DIR=\"/x\"\n",
                std::nullopt},
    UserDirCase{"no_file", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::xdg
