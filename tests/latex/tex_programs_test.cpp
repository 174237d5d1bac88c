// Finding the TeX programs and running one: the search list, the settings of a run, its
// output, its time limit.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "latex/tex_programs.hpp"
#include "platform/runtime.hpp"
#include "support/temp_home.hpp"
#include "fake_tex.hpp"

namespace zelto::latex {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Running, as opposed to gone or a zombie left for whoever adopted it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "pid (name) state ...", so the state letter is two characters past the closing
  // parenthesis. In "12 (sleep) S 1" the search gives 9 and line[11] is 'S'.
  auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

// Each test gets a fresh temporary home with an existing work directory in it. Scripts are written
// to the home's root, beside the work directory, so the work directory starts empty and a file
// that turns up there came from the run.
class TexPrograms : public ::testing::Test {
 protected:
  TexPrograms() { fs::create_directories(work); }

  void script(const fs::path& path, const std::string& body) {
    // The tool is started directly and not through a shell, so it needs both the interpreter line
    // and the execute permission set below.
    write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  TexRun run(const std::string& body, std::vector<std::string> args = {},
             std::chrono::steady_clock::duration limit = kTexRunLimit) {
    script(home.root() / "tool", body);
    return runtime::block_on(run_tex_tool(work, home.root() / "tool", std::move(args), limit));
  }
  // Folds both alternatives into one string, so that a failed run shows its error text in the
  // comparison in place of throwing from std::get.
  static std::string output(const TexRun& ran) {
    if (auto* failure = std::get_if<TexFailure>(&ran)) return "failure: " + failure->text;
    return std::get<TexOutput>(ran).text;
  }

  // Must stay declared before work, whose initializer calls home.root(): members are initialized
  // in declaration order.
  testing::TempHome home;
  fs::path work = home.root() / "work";
};

TEST_F(TexPrograms, search_list_is_path_then_the_usual_places_then_texlive_years) {
  const fs::path texlive = home.root() / "texlive";
  fs::create_directories(texlive / "2025");
  write_text(texlive / "LICENSE", "x");
  std::vector<fs::path> listed;  // the order the directory listing gives
  for (const auto& entry : fs::directory_iterator(texlive)) listed.push_back(entry.path());

  // "/opt/a::/opt/b:" splits into four entries. The gap between the two colons and the one after
  // the last colon both stay in the list as empty paths.
  std::vector<fs::path> expected = {"/opt/a", "", "/opt/b", "", "/usr/bin", "/usr/local/bin",
                                    "/home/u/.nix-profile/bin", "/run/current-system/sw/bin"};
  // Every entry of the TeX Live directory yields both architecture paths, even the plain file
  // LICENSE: the list is built without checking that they exist.
  for (const auto& entry : listed) {
    expected.push_back(entry / "bin/x86_64-linux");
    expected.push_back(entry / "bin/aarch64-linux");
  }
  EXPECT_EQ(tex_search_dirs("/opt/a::/opt/b:", fs::path("/home/u"), texlive), expected);

  // No PATH, no home, no TeX Live directory.
  EXPECT_EQ(tex_search_dirs(std::nullopt, std::nullopt, home.root() / "none"),
            (std::vector<fs::path>{"/usr/bin", "/usr/local/bin", "/run/current-system/sw/bin"}));
  // A PATH set to the empty text is one entry: the current directory.
  EXPECT_EQ(tex_search_dirs("", std::nullopt, home.root() / "none").front(), fs::path(""));
}

TEST_F(TexPrograms, the_first_regular_file_of_the_list_wins) {
  const fs::path a = home.root() / "a", b = home.root() / "b", c = home.root() / "c";
  fs::create_directories(a / "pdflatex");  // a directory does not count
  write_text(b / "other", "x");
  fs::create_directories(b);
  fs::create_symlink(b / "other", b / "pdflatex");   // a link to a file does
  fs::create_symlink(b / "gone", b / "bibtex");      // a broken one does not
  write_text(c / "pdflatex", "not executable");     // execute permission is not asked for
  write_text(c / "bibtex", "x");

  // The directory in a is passed over and the link in b leads to a regular file, so c is not
  // reached. For bibtex the broken link in b is passed over as well and c supplies the file.
  EXPECT_EQ(find_program_in("pdflatex", {a, b, c}), b / "pdflatex");
  EXPECT_EQ(find_program_in("bibtex", {a, b, c}), c / "bibtex");
  EXPECT_EQ(find_program_in("biber", {a, b, c}), std::nullopt);
}

TEST_F(TexPrograms, a_texlive_year_directory_is_searched_in_listing_order) {
  const fs::path texlive = home.root() / "texlive";
  write_text(texlive / "2024/bin/aarch64-linux/zelto-test-tex", "x");
  write_text(texlive / "2025/bin/x86_64-linux/zelto-test-tex", "x");
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(texlive)) listed.push_back(entry.path());
  // Each year holds the program for a different architecture, so the expected path depends on
  // which year is listed first. The made-up program name keeps an installed one in /usr/bin, which
  // is searched earlier, from being found instead.
  const fs::path first = listed.front() / (listed.front().filename() == "2024" ? "bin/aarch64-linux/zelto-test-tex"
                                                                                : "bin/x86_64-linux/zelto-test-tex");
  EXPECT_EQ(find_program_in("zelto-test-tex", tex_search_dirs(std::nullopt, std::nullopt, texlive)), first);
}

TEST_F(TexPrograms, path_comes_before_the_system_directories) {
  write_text(home.root() / "bin/pdflatex", "x");
  home.set_env("PATH", (home.root() / "bin").string() + ":/usr/bin");
  EXPECT_EQ(find_tex_program("pdflatex"), home.root() / "bin/pdflatex");
}

TEST_F(TexPrograms, a_program_found_relative_to_the_current_directory_runs_from_there) {
  // An empty PATH entry finds "tool" in the current directory, not in the work directory.
  script(home.root() / "tool", "echo found");
  // The current directory belongs to the whole process, so it is put back before the expectations,
  // whatever the outcome of the run.
  const fs::path before = fs::current_path();
  fs::current_path(home.root());
  auto found = find_program_in("tool", tex_search_dirs("", std::nullopt, home.root() / "none"));
  auto ran = found ? runtime::block_on(run_tex_tool(work, *found, {})) : TexRun{TexFailure{"not found"}};
  fs::current_path(before);
  // An empty directory joined with "tool" stays the relative path "tool". The work directory has
  // no such file, so resolving the path after changing into it would fail.
  EXPECT_EQ(found, fs::path("tool"));
  EXPECT_EQ(output(ran), "found\n");
}

TEST_F(TexPrograms, output_is_standard_output_then_standard_error_whatever_the_order_written) {
  EXPECT_EQ(output(run("echo err1 >&2; echo out1; echo err2 >&2; echo out2")), "out1\nout2\nerr1\nerr2\n");
  EXPECT_EQ(output(run("echo only-err >&2; exit 3")), "only-err\n");  // the exit status plays no part
}

TEST_F(TexPrograms, output_that_is_not_utf8_arrives_with_replacement_characters) {
  // Byte 0xFF is not valid anywhere in UTF-8, and 0xC3 starts a two-byte sequence that the end of
  // the output cuts short. Each becomes U+FFFD, the bytes EF BF BD. The literal is split before
  // "b" because b is a hex digit and would otherwise extend the escape.
  EXPECT_EQ(output(run(R"(printf 'a\377b'; printf '\303' >&2)")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(TexPrograms, a_program_waiting_for_input_reads_the_end_at_once) {
  // cat copies its input until the end, so with an input left open the run would hang until its
  // time limit.
  EXPECT_EQ(output(run("cat; echo done")), "done\n");
}

TEST_F(TexPrograms, arguments_reach_the_program_one_by_one_without_a_shell) {
  EXPECT_EQ(output(run(R"(for a; do echo "[$a]"; done)", {"two words", "$(touch x)", ";", ""})),
            "[two words]\n[$(touch x)]\n[;]\n[]\n");
  // The script runs in the work directory, so an expanded $(touch x) would have left its file
  // there.
  EXPECT_FALSE(fs::exists(work / "x"));
}

TEST_F(TexPrograms, a_run_has_the_work_directory_and_the_tex_safety_settings) {
  // The first two values contradict those expected below, which shows that the run overrides
  // inherited settings. ZELTO_SEEN shows that the rest of the environment passes through.
  home.set_env("openin_any", "a");
  home.set_env("shell_escape", "t");
  home.set_env("ZELTO_SEEN", "kept");
  EXPECT_EQ(output(run(R"(pwd; echo "$openin_any $openout_any $shell_escape $max_print_line $ZELTO_SEEN")")),
            fs::canonical(work).string() + "\np p f 1000 kept\n");
}

TEST_F(TexPrograms, much_output_on_both_pipes_does_not_block_the_program) {
  // 3 MB is far more than a pipe holds. The shell keeps standard output open while it fills
  // standard error, so a reader that drained one pipe to its end before touching the other would
  // deadlock.
  auto text = output(run("head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2"));
  EXPECT_EQ(text, std::string(3'000'000, 'o') + std::string(3'000'000, 'e'));
}

TEST_F(TexPrograms, a_program_that_cannot_start_gives_the_systems_error_text) {
  write_text(home.root() / "plain", "echo hi");  // no execute permission
  fs::permissions(home.root() / "plain", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(output(runtime::block_on(run_tex_tool(work, home.root() / "plain", {}))),
            "failure: Permission denied (os error 13)");
  EXPECT_EQ(output(runtime::block_on(run_tex_tool(work, home.root() / "missing", {}))),
            "failure: No such file or directory (os error 2)");
}

TEST_F(TexPrograms, a_program_past_the_limit_gives_timeout_and_is_gone_afterwards) {
  const fs::path pid_file = home.root() / "pid";
  // The shell waits for a child of its own: both belong to the run and both end.
  auto ran = run("echo $$ > '" + pid_file.string() + "'; sleep 60 & echo $! >> '" + pid_file.string() + "'; wait",
                 {}, std::chrono::milliseconds(300));
  EXPECT_EQ(output(ran), "failure: latex_timeout");
  std::ifstream pids(pid_file);
  pid_t program = 0, child = 0;
  pids >> program >> child;
  // A pid left at 0 must stop the test here, since kill with pid 0 addresses the test's own
  // process group.
  ASSERT_GT(program, 0);
  // Signal 0 delivers nothing and just checks that the process exists. A zombie still counts as
  // existing, so an error means it was reaped too.
  EXPECT_NE(::kill(program, 0), 0);  // killed and reaped
  ASSERT_GT(child, 0);
  // The grandchild is not the test's to reap and may linger as a zombie, so it is polled with
  // running() rather than kill.
  EXPECT_TRUE(testing::eventually([&] { return !running(child); }));
}

TEST_F(TexPrograms, a_program_still_running_when_the_client_exits_is_killed) {
  const fs::path pid_file = home.root() / "pid";
  // The pid is written to a side file and renamed, so whoever sees the pid file finds it complete.
  // exec then makes sleep take over the shell's pid, the one recorded.
  script(home.root() / "long", "echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                                   pid_file.string() + "'; exec sleep 60");
  const char* bin = std::getenv("ZELTO_BINARY_DIR");
  auto ran = runtime::block_on(run_tex_tool(work, fs::path(bin ? bin : ".") / "tex_exit_child",
                                            {(home.root() / "long").string(), pid_file.string()}));
  // An output here means that the helper itself ended, so what is checked next is the fate of the
  // program it was given to run.
  ASSERT_TRUE(std::holds_alternative<TexOutput>(ran)) << output(ran);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  EXPECT_TRUE(testing::eventually([&] { return !running(pid); }));
}

}  // namespace
}  // namespace zelto::latex
