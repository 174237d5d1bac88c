/*
 * Checks the autostart entry at three levels: the exact text of the file, the quoting of a single
 * Exec argument, and what GLib really starts from the finished entry. Each test gets its own
 * temporary home through the fixture, so entries do not carry over from one test to the next. The
 * functions under test keep their state in the file system: set_autostart writes or removes the
 * file and autostart_enabled looks for it. Most failures are provoked by putting the wrong kind of
 * file in the way.
 */
#include "tray/autostart.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_home.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The complete expected file, compared byte for byte. The argument goes in as it is, so callers
// pass it already quoted and escaped.
std::string entry_with(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Zelto\nExec=" + exec +
         " --hidden\nIcon=zelto\nX-GNOME-Autostart-enabled=true\nX-KDE-autostart-after=panel\nNoDisplay=true\n";
}

class Autostart : public ::testing::Test {
 protected:
  fs::path entry() const { return home_.config_dir() / "autostart" / "zelto.desktop"; }
  // An existing program file at `relative` below the test's root.
  std::string program(const std::string& relative) const {
    const fs::path path = home_.root() / relative;
    testing::write_text(path, "#!/bin/sh\n");
    return path.string();
  }

  testing::TempHome home_;
};

TEST_F(Autostart, path_is_below_the_config_directory) {
  EXPECT_EQ(autostart_path(), entry());
  EXPECT_FALSE(fs::exists(entry().parent_path())) << "asking touches nothing";
}

// An absolute path is written just when the file exists. Relative, empty and vanished paths all
// give the bare name, which is looked up in PATH when the entry is started.
TEST_F(Autostart, exec_line_names_the_started_program_when_it_exists) {
  const std::string absolute = program("opt/zelto/zelto");
  struct Case {
    std::string started;
    std::string exec;
  } cases[] = {
      {absolute, absolute},
      {"zelto", "zelto"},
      {"./zelto", "zelto"},
      {"", "zelto"},
      {(home_.root() / "gone/zelto").string(), "zelto"},
  };
  for (const Case& c : cases) {
    // The result tests true on failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(set_autostart(true, c.started)) << c.started;
    EXPECT_EQ(testing::read_text(entry()), entry_with(c.exec)) << c.started;
    EXPECT_TRUE(autostart_enabled());
  }
}

TEST_F(Autostart, a_path_with_a_space_is_quoted) {
  const std::string spaced = program("My Apps/zelto");
  ASSERT_FALSE(set_autostart(true, spaced));
  EXPECT_EQ(testing::read_text(entry()), entry_with("\"" + spaced + "\""));
}

// What GNOME's and Xfce's autostart run: GLib loads the entry and starts its Exec line. The
// program records the arguments it was started with.
TEST_F(Autostart, glib_starts_the_exact_program_path_of_the_entry) {
  // Each name would be altered if one layer of escaping were missing: percent signs are field
  // codes in an Exec line, while quotes, backslashes, dollar signs and backticks are special
  // inside its quoted arguments.
  for (const std::string dir : {"opt/zelto", "My Apps", "a 100%", "100%%", "$HOME `id`", "say \"hi\"", "back\\slash",
                                "it's (1); & | * ? # ~ < >", "%u %f"}) {
    SCOPED_TRACE(dir);
    const fs::path record = home_.root() / "argv.txt";
    // Without this the record of the previous round would satisfy the wait below.
    fs::remove(record);
    const fs::path path = home_.root() / dir / "zelto";
    // The script writes to a second name and then renames it, so the polling loop can never see a
    // half-written record. $0 shows the path it was started by.
    testing::write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".new' && mv '" +
                                  record.string() + ".new' '" + record.string() + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    ASSERT_FALSE(set_autostart(true, path.string()));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << testing::read_text(entry());
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    // The launch returns without waiting for the program, so the record is polled for up to 3000
    // times 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) usleep(10'000);
    ASSERT_TRUE(fs::exists(record)) << testing::read_text(entry());
    EXPECT_EQ(testing::read_text(record), path.string() + "\n--hidden\n") << testing::read_text(entry());
  }
}

// Two escapings are stacked. Quoting puts a backslash before a quote, backtick, dollar sign or
// backslash; the key file's string rule then doubles every backslash. One backslash in the path
// thus becomes two and then four, and a dollar sign ends up behind two. A percent sign is doubled
// but does not call for quotes.
TEST_F(Autostart, exec_arguments_are_quoted_only_when_needed) {
  struct Case {
    std::string argument, exec;
  } cases[] = {
      {"/opt/zelto/zelto", "/opt/zelto/zelto"},
      {"/opt/zelto-1.0+x/bin_z,=@", "/opt/zelto-1.0+x/bin_z,=@"},
      {"/opt/my apps/zelto", "\"/opt/my apps/zelto\""},
      {"/opt/$HOME/a`b`", "\"/opt/\\\\$HOME/a\\\\`b\\\\`\""},
      {"/opt/say \"hi\"", "\"/opt/say \\\\\"hi\\\\\"\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/a;b&c|d", "\"/opt/a;b&c|d\""},
      {"/opt/it's(1)", "\"/opt/it's(1)\""},
      {"/opt/100%/zelto", "/opt/100%%/zelto"},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_argument(c.argument), c.exec) << c.argument;
}

TEST_F(Autostart, enabling_rewrites_an_existing_entry) {
  testing::write_text(entry(), "[Desktop Entry]\nExec=other\n");
  ASSERT_FALSE(set_autostart(true, "zelto"));
  EXPECT_EQ(testing::read_text(entry()), entry_with("zelto"));
  // The second call finds its own entry in place, which must neither fail nor change the text.
  ASSERT_FALSE(set_autostart(true, "zelto"));
  EXPECT_EQ(testing::read_text(entry()), entry_with("zelto"));
}

TEST_F(Autostart, disabling_removes_the_entry_and_succeeds_when_absent) {
  ASSERT_FALSE(set_autostart(true, "zelto"));
  ASSERT_FALSE(set_autostart(false, "zelto"));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(set_autostart(false, "zelto"));
  // Removes the directory too, so the next call meets a missing parent and not just a missing
  // file.
  fs::remove(entry().parent_path());
  EXPECT_FALSE(set_autostart(false, "zelto"));
  EXPECT_FALSE(fs::exists(entry().parent_path())) << "disabling creates nothing";
}

TEST_F(Autostart, a_file_in_place_of_the_directory_fails_the_enable) {
  testing::write_text(home_.config_dir() / "autostart", "not a directory");
  // The entry's parent is a regular file, so the entry cannot be created; the call has to report
  // that.
  EXPECT_TRUE(set_autostart(true, "zelto"));
  EXPECT_FALSE(autostart_enabled());
}

// The check for being enabled asks whether something exists at the path, not what kind of file it
// is. The directory is empty, so a removal that also accepts directories would delete it; the last
// line rules that out.
TEST_F(Autostart, a_directory_at_the_entry_counts_as_enabled_and_resists_both) {
  fs::create_directories(entry());
  EXPECT_TRUE(autostart_enabled());
  EXPECT_TRUE(set_autostart(true, "zelto"));
  EXPECT_TRUE(set_autostart(false, "zelto"));
  EXPECT_TRUE(fs::is_directory(entry()));
}

// Without a second argument the program path comes from the running process, and the rule for
// absolute and other paths applies to it as well.
TEST_F(Autostart, started_by_this_process_the_entry_names_its_first_argument) {
  ASSERT_FALSE(set_autostart(true));
  const std::string text = testing::read_text(entry());
  // ctest starts the test program by its absolute path; by hand it may be a relative one.
  const std::string self = program_invocation_name;
  const std::string exec = self.starts_with('/') ? exec_argument(self) : "zelto";
  EXPECT_NE(text.find("Exec=" + exec + " --hidden\n"), std::string::npos) << text;
}

// Without any home the configuration directory is ".", so the entry lands below the
// working directory. Only root can become a user without a password entry.
TEST_F(Autostart, without_a_config_directory_the_entry_goes_below_the_working_directory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without an entry";
  const uid_t stranger = 54321;
  // A password entry would supply a home directory and defeat the setup.
  ASSERT_EQ(getpwuid(stranger), nullptr);
  const fs::path work = home_.root() / "work";
  fs::create_directories(work);
  // The child writes here after giving up root, so others need write permission.
  fs::permissions(work, fs::perms::all);
  // The changed environment, directory and user stay confined to the child; a process that has
  // given up root through setuid could not go back for the later tests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // The directory is entered while still root, as the new user may lack access to the
    // directories above it. Status 2 marks a failed setup, 1 a failed expectation.
    if (chdir(work.c_str()) != 0 || setuid(stranger) != 0) _exit(2);
    const bool ok = autostart_path() == fs::path(".") / "autostart" / "zelto.desktop" && !set_autostart(true, "zelto") && autostart_enabled();
    // Ends the child at once, without running the test program's exit handlers or its remaining
    // tests.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_text(work / "autostart" / "zelto.desktop"), entry_with("zelto"));
}

}  // namespace
}  // namespace zelto
