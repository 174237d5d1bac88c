// compile_latex with stand-in TeX programs: which programs run, with what, in what order,
// what lands in the work directory, and the reply.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fake_tex.hpp"
#include "platform/runtime.hpp"

namespace zelto::latex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::bundle_of;
using testing::kStemOfMain;
using testing::text_file;

const std::string kEngineArgs = "-interaction=nonstopmode -file-line-error -no-shell-escape -halt-on-error";

// Lists the work directory: every path below it, sorted, one a line.
const std::string kListWorkDir = "find . -mindepth 1 | LC_ALL=C sort";

// The members are built in the order they are declared: tmp and tex both take their paths from
// home, so home has to stay first. The scripts and their record lie beside tmp, not in it, and so
// never disturb the check for an empty directory.
class Compile : public ::testing::Test {
 protected:
  Compile() {
    fs::create_directories(tmp);
    // Has to come before the first compile, because the work directory is made under the TMPDIR in
    // force at that moment.
    home.set_env("TMPDIR", tmp.string());
  }
  json compile(Bundle bundle) { return runtime::block_on(compile_latex(std::move(bundle), tex.setup())); }
  // For tests that need another time limit than the 30 seconds of the default setup.
  json compile(Bundle bundle, TexSetup setup) { return runtime::block_on(compile_latex(std::move(bundle), setup)); }
  bool no_work_dir_left() const { return fs::is_empty(tmp); }

  testing::TempHome home;
  fs::path tmp = home.root() / "tmp";
  testing::FakeTex tex{home.root()};
};

// `engine` is the text the bundle asks for. `program` is what the recorded line should show for
// it: the program with its own options in the first test, the mode option given to latexmk in the
// second.
struct EngineCase {
  std::string engine;
  std::string program;
};

// Only the exact lower-case names select xelatex or lualatex. A different case, a leading space,
// an empty name or an unknown one falls back to pdflatex instead of failing.
TEST_F(Compile, engine_is_chosen_byte_for_byte) {
  for (const char* name : {"pdflatex", "xelatex", "lualatex"}) tex.program(name, "");
  // Stand-ins run unsandboxed: LuaTeX then gets its own restrictions.
  const std::vector<EngineCase> cases = {{"xelatex", "xelatex"},
                                         {"lualatex", "lualatex --safer --nosocket"},
                                         {"pdflatex", "pdflatex"},
                                         {"XeLaTeX", "pdflatex"},  {"LuaLaTeX", "pdflatex"}, {"", "pdflatex"},
                                         {" xelatex", "pdflatex"}, {"tex", "pdflatex"}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    compile(bundle_of("a.tex", {text_file("a.tex", "x")}, c.engine));
    auto runs = tex.runs();
    // The record is never cleared in this loop, so one more line than before means exactly one
    // run. The assertion also stops the test before back() could be called on an empty list.
    ASSERT_EQ(runs.size(), seen + 1) << c.engine;
    EXPECT_EQ(runs.back(), c.program + " " + kEngineArgs + " a.tex") << c.engine;
    seen = runs.size();
  }
}

TEST_F(Compile, latexmk_runs_alone_with_the_mode_of_the_engine) {
  // The bibliography programs are there on purpose: if compile_latex acted on the .aux or the log
  // itself, it would find them and the count of one run per compile would be exceeded.
  for (const char* name : {"pdflatex", "xelatex", "lualatex", "biber", "bibtex"}) tex.program(name, "");
  // Even a log asking for reruns and a database in the .aux: latexmk sees to those itself.
  tex.program("latexmk", std::string(kStemOfMain) +
                             R"(; echo 'Rerun to get it right' > "$stem.log"; printf '%s\n' '\bibdata{x}' > "$stem.aux")");
  // The lualatex mode carries a whole command, since its restrictions have to reach the engine
  // through latexmk. The %O and %S are latexmk's own placeholders for the options and the source
  // file.
  const std::vector<EngineCase> cases = {{"lualatex", "-lualatex=lualatex --safer --nosocket %O %S"},
                                         {"xelatex", "-xelatex"},
                                         {"XeLaTeX", "-pdf"},
                                         {"pdflatex", "-pdf"}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    compile(bundle_of("a.tex", {text_file("a.tex", "x")}, c.engine));
    auto runs = tex.runs();
    ASSERT_EQ(runs.size(), seen + 1) << c.engine;
    EXPECT_EQ(runs.back(), "latexmk " + c.program + " " + kEngineArgs + " a.tex");
    seen = runs.size();
  }
}

TEST_F(Compile, reply_log_is_the_log_file_when_it_reads_as_text_else_the_programs_output) {
  // The engine has to exist even though latexmk does the work, because a missing engine ends the
  // compile before latexmk is considered.
  tex.program("pdflatex", "");
  tex.program("latexmk", std::string(kStemOfMain) + R"(; echo "latexmk says"; printf 'from the file' > "$stem.log")");
  EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "x")}))["log"], "from the file");

  // Octal 377 is the byte 0xFF, which occurs nowhere in valid UTF-8, so the log file does not read
  // as text and the captured output takes its place.
  tex.program("latexmk", std::string(kStemOfMain) + R"(; echo "latexmk says"; printf 'bad \377' > "$stem.log")");
  EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "x")}))["log"], "latexmk says\n");

  // Without latexmk and without a readable log: the last engine run's output, here the first
  // pass, since an unreadable log asks for no rerun.
  fs::remove(tex.dir() / "latexmk");
  tex.program("pdflatex", std::string(kStemOfMain) + R"(; echo "pass"; printf '\377 Rerun to get' > "$stem.log")");
  EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "x")}))["log"], "pass\n");
}

TEST_F(Compile, a_missing_engine_answers_local_missing_and_creates_nothing) {
  // With latexmk present, the empty record below shows that the engine is checked first and that
  // latexmk is not tried in its place.
  tex.program("latexmk", "");
  for (const char* engine : {"pdflatex", "xelatex", "lualatex"}) {
    EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "x")}, engine)), json({{"error", "latex_local_missing"}}));
  }
  EXPECT_TRUE(tex.runs().empty());
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, an_unsafe_main_answers_no_main_before_anything_is_written) {
  tex.program("pdflatex", "");
  // The path is judged as written, not by where it leads: "./a.tex" and "a/../a.tex" would both
  // resolve to the file in the bundle and are refused all the same.
  for (const char* main : {"../x.tex", "/tmp/x.tex", "./a.tex", ".", "..", "", "a/../a.tex"}) {
    EXPECT_EQ(compile(bundle_of(main, {text_file("a.tex", "x")})), json({{"error", "latex_no_main"}})) << main;
  }
  EXPECT_TRUE(tex.runs().empty());
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, a_main_that_is_no_file_once_written_answers_no_main_and_leaves_no_directory) {
  tex.program("pdflatex", "");
  // These main paths pass the check on their text, so the refusal comes only after the entries are
  // written: no entries, another file, a directory of that name, and an entry that was itself
  // skipped. By then a work directory exists and has to be removed again.
  const std::vector<Bundle> bundles = {
      bundle_of("a.tex", {}),
      bundle_of("a.tex", {text_file("b.tex", "x")}),
      bundle_of("a.tex", {{"a.tex", true, ""}}),
      bundle_of("a.tex", {text_file("./a.tex", "x")}),  // skipped as unsafe
  };
  for (const auto& bundle : bundles) EXPECT_EQ(compile(bundle), json({{"error", "latex_no_main"}}));
  EXPECT_TRUE(tex.runs().empty());
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, entries_land_inside_the_work_directory_or_nowhere) {
  tex.program("pdflatex", kListWorkDir);
  const fs::path outside = home.root() / "outside.tex";
  auto reply = compile(bundle_of("a.tex", {
                                              text_file("a.tex", "x"),
                                              text_file("../evil", "x"),
                                              text_file(outside.string(), "x"),
                                              text_file("./x", "x"),
                                              text_file("figs/./a.png", "x"),
                                              text_file("figs/sub/b.png", "x"),
                                              text_file("a//b.tex", "x"),
                                              {"empty/dir", true, ""},
                                              text_file(std::string("nul\0x", 5), "x"),
                                          }));
  // A leading "./" or ".." drops the entry, while a "." or a doubled slash further in is only
  // tidied away: "figs/./a.png" becomes figs/a.png and "a//b.tex" becomes a/b.tex. In the C locale
  // "." sorts before "/", so ./a.tex precedes ./a/b.tex.
  EXPECT_EQ(reply["log"], "./a\n./a.tex\n./a/b.tex\n./empty\n./empty/dir\n./figs\n./figs/a.png\n./figs/sub\n"
                          "./figs/sub/b.png\n");
  EXPECT_FALSE(fs::exists(outside));
  // The work directory is a direct child of tmp, so this is where "../evil" would have landed.
  EXPECT_FALSE(fs::exists(tmp / "evil"));
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, the_work_directory_is_private_to_its_owner) {
  tex.program("pdflatex", "stat -c %a .");
  EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "x")}))["log"], "700\n");
}

TEST_F(Compile, configuration_files_of_latexmk_and_biber_in_the_bundle_are_not_written) {
  tex.program("pdflatex", kListWorkDir);
  auto reply = compile(bundle_of("a.tex", {text_file("a.tex", "x"), text_file("latexmkrc", "x"),
                                           text_file(".latexmkrc", "x"), text_file("biber.conf", "x"),
                                           text_file(".biber.conf", "x"), text_file("sub/latexmkrc", "x")}));
  // The names are refused only at the top of the work directory. The same name in a subdirectory
  // is kept as an ordinary file.
  EXPECT_EQ(reply["log"], "./a.tex\n./sub\n./sub/latexmkrc\n");
}

TEST_F(Compile, data_that_is_not_canonical_base64_is_written_empty) {
  // Prints each file's name and its bytes in hex, so a file that was written empty shows as
  // "name=" and can be told from one that was not written at all.
  tex.program("pdflatex", R"(for f in *.txt; do printf '%s=' "$f"; od -An -tx1 "$f" | tr -d ' \n'; echo; done)");
  auto reply = compile(bundle_of("a.tex", {
                                              text_file("a.tex", "x"),
                                              {"1-none.txt", false, ""},
                                              {"2-padded.txt", false, "aGk="},
                                              {"3-unpadded.txt", false, "aGk"},
                                              {"4-line-break.txt", false, "aGk=\n"},
                                              {"5-spare-bits.txt", false, "aGl="},
                                              {"6-url-safe.txt", false, "-_8="},
                                              {"7-standard.txt", false, "+/8="},
                                          }));
  // "aGk=" decodes to 68 69. In "aGl=" the last letter stands for 37, binary 100101, whose two low
  // bits belong to no byte and should be zero, so it is refused. "+/8=" gives 62, 63 and 60, which
  // regroup into fb ff.
  EXPECT_EQ(reply["log"], "1-none.txt=\n2-padded.txt=6869\n3-unpadded.txt=\n4-line-break.txt=\n5-spare-bits.txt=\n"
                          "6-url-safe.txt=\n7-standard.txt=fbff\n");
}

TEST_F(Compile, a_later_entry_replaces_an_earlier_file_and_a_file_on_a_directory_fails) {
  tex.program("pdflatex", "cat a.tex");
  EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "first"), text_file("a.tex", "second")}))["log"], "second");

  // Opening a directory for writing fails with error 21. One entry that cannot be written ends the
  // whole compile, even though the main file itself is good, and the system's text becomes the
  // log.
  auto reply = compile(bundle_of("a.tex", {text_file("a.tex", "x"), {"d", true, ""}, text_file("d", "x")}));
  EXPECT_EQ(reply, json({{"ok", false}, {"pdf", nullptr}, {"log", "Is a directory (os error 21)"}}));
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, outputs_are_read_under_the_stem_in_the_work_directory_itself) {
  // In printf a doubled percent sign prints a single one, so the file holds %PDF-1.5.
  tex.program("pdflatex", std::string(kStemOfMain) + R"(; printf 'the log' > "$stem.log"; printf '%%PDF-1.5' > "$stem.pdf")");
  // The main file lies in src, but TeX writes its outputs to the directory it runs in, so they are
  // looked for as thesis.log and thesis.pdf, without the src.
  auto reply = compile(bundle_of("src/thesis.tex", {text_file("src/thesis.tex", "x")}));
  EXPECT_EQ(tex.runs().at(0), "pdflatex " + kEngineArgs + " src/thesis.tex");
  EXPECT_EQ(reply, json({{"ok", true}, {"pdf", crypto::base64("%PDF-1.5")}, {"log", "the log"}}));
}

TEST_F(Compile, an_empty_pdf_is_no_pdf) {
  // The redirection alone creates a file of zero bytes. Its presence is not enough: `ok` stays
  // false and `pdf` is null.
  tex.program("pdflatex", std::string(kStemOfMain) + R"(; : > "$stem.pdf"; echo out)");
  EXPECT_EQ(compile(bundle_of("a.tex", {text_file("a.tex", "x")})), json({{"ok", false}, {"pdf", nullptr}, {"log", "out\n"}}));
}

TEST_F(Compile, a_main_that_looks_like_an_option_reaches_the_programs_as_a_path) {
  // Writing the .aux makes the bibliography step run too, so the test sees how bibtex is handed
  // the same awkward name.
  tex.program("pdflatex", R"(printf '%s\n' '\bibdata{r}' > -pdflatex=x.aux)");
  tex.program("bibtex", "");
  compile(bundle_of("-pdflatex=x.tex", {text_file("-pdflatex=x.tex", "x")}));
  auto runs = tex.runs();
  ASSERT_GE(runs.size(), 2u);
  // The "./" in front keeps a name with a leading dash from being parsed as an option. Ordinary
  // names go through without it, as the other tests show.
  EXPECT_EQ(runs[0], "pdflatex " + kEngineArgs + " ./-pdflatex=x.tex");
  EXPECT_EQ(runs[1], "bibtex ./-pdflatex=x");
}

TEST_F(Compile, each_rerun_phrase_of_the_log_asks_for_one_more_pass_up_to_three) {
  for (const char* phrase : {"Rerun to get", "Label(s) may have changed", "Please rerun", "Rerun LaTeX"}) {
    // Each pass writes the phrase again, so the requests never stop by themselves and only the
    // limit ends the loop: the first pass and three reruns make four runs.
    tex.program("pdflatex", std::string(kStemOfMain) + "; echo 'LaTeX Warning: " + phrase + "' > \"$stem.log\"");
    const auto before = tex.runs().size();
    compile(bundle_of("a.tex", {text_file("a.tex", "x")}));
    EXPECT_EQ(tex.runs().size() - before, 4u) << phrase;
  }
  // The phrases are matched with their case, so this log asks for nothing and the first pass stays
  // the only one.
  tex.program("pdflatex", std::string(kStemOfMain) + "; echo 'rerun to get (lower case)' > \"$stem.log\"");
  const auto before = tex.runs().size();
  compile(bundle_of("a.tex", {text_file("a.tex", "x")}));
  EXPECT_EQ(tex.runs().size() - before, 1u);
}

TEST_F(Compile, a_database_in_the_aux_runs_bibtex_once_then_two_forced_reruns_and_a_third_on_request) {
  // Pass n of the engine writes "Rerun to get" into the log when n is the number in rerun-at.
  const fs::path rerun_at = home.root() / "rerun-at";
  // A run is recorded before its script goes on, so the first pass already counts itself and n
  // starts at 1. Lines of bibtex do not match the pattern and leave n alone. The raw strings use
  // the delimiter x because the script itself contains a closing parenthesis followed by a double
  // quote.
  tex.program("pdflatex", std::string(kStemOfMain) + R"x(; printf '%s\n' '\bibdata{refs}' > "$stem.aux"
n=$(grep -c '^pdflatex' ')x" + tex.record().string() + R"x(')
if [ "$n" -eq "$(cat ')x" + rerun_at.string() + R"x(')" ]; then echo 'Rerun to get' > "$stem.log"; else echo "pass $n" > "$stem.log"; fi)x");
  tex.program("bibtex", "");
  tex.program("biber", "");
  const std::string pass = "pdflatex " + kEngineArgs + " paper.tex";

  // Asked for after the first pass only: the two forced reruns come anyway, no third.
  testing::write_text(rerun_at, "1");
  auto reply = compile(bundle_of("paper.tex", {text_file("paper.tex", "x")}));
  EXPECT_EQ(tex.runs(), (std::vector<std::string>{pass, "bibtex paper", pass, pass}));
  // The log is that of the last pass: passes 2 and 3 are the forced reruns, and pass 3 asks for
  // nothing more.
  EXPECT_EQ(reply["log"], "pass 3\n");

  // Asked for by the second forced rerun's log: a third rerun.
  tex.clear_runs();
  testing::write_text(rerun_at, "3");
  reply = compile(bundle_of("paper.tex", {text_file("paper.tex", "x")}));
  EXPECT_EQ(tex.runs(), (std::vector<std::string>{pass, "bibtex paper", pass, pass, pass}));
  EXPECT_EQ(reply["log"], "pass 4\n");
}

TEST_F(Compile, a_control_file_wants_biber_and_without_biber_no_bibliography_program_runs) {
  // Writes both signs at once, the .bcf that calls for biber and the \bibdata that calls for
  // bibtex, to show that the control file decides.
  tex.program("pdflatex", std::string(kStemOfMain) + R"(; : > "$stem.bcf"; printf '%s\n' '\bibdata{refs}' > "$stem.aux")");
  tex.program("bibtex", "");
  compile(bundle_of("a.tex", {text_file("a.tex", "x")}));
  // With biber missing, bibtex is not used instead, and the two forced reruns are left out as
  // well, since no bibliography was made.
  EXPECT_EQ(tex.runs(), (std::vector<std::string>{"pdflatex " + kEngineArgs + " a.tex"}));

  tex.program("biber", "");
  compile(bundle_of("a.tex", {text_file("a.tex", "x")}));
  auto runs = tex.runs();
  // One line is left from the compile before. The second compile adds four: a pass, biber and two
  // reruns, so biber stands at index 2.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[2], "biber a");
  EXPECT_EQ(runs[3], "pdflatex " + kEngineArgs + " a.tex");
  EXPECT_EQ(runs[4], "pdflatex " + kEngineArgs + " a.tex");
}

TEST_F(Compile, the_log_is_cut_to_its_last_200000_bytes_on_a_character_boundary) {
  // 250,000 bytes: "é" (two bytes) across the cut at 50,000, then ASCII.
  tex.program("pdflatex", std::string(kStemOfMain) + R"(; { head -c 49999 /dev/zero | tr '\0' a; printf '\303\251';
head -c 199999 /dev/zero | tr '\0' b; } > "$stem.log")");
  auto log = compile(bundle_of("a.tex", {text_file("a.tex", "x")}))["log"].get<std::string>();
  // The two bytes of "é" are at offsets 49,999 and 50,000. The last 200,000 bytes would start with
  // its second half, which is dropped, leaving 199,999 letters.
  EXPECT_EQ(log, std::string(199'999, 'b'));
}

TEST_F(Compile, a_program_that_cannot_start_ends_the_compile_with_the_systems_text) {
  tex.program("pdflatex", "");
  // Has to follow program(), which makes the script executable. The file is still found, so the
  // reply is the system's error 13 and not latex_local_missing.
  fs::permissions(tex.dir() / "pdflatex", fs::perms::owner_read | fs::perms::owner_write);
  auto reply = compile(bundle_of("a.tex", {text_file("a.tex", "x")}));
  EXPECT_EQ(reply, json({{"ok", false}, {"pdf", nullptr}, {"log", "Permission denied (os error 13)"}}));
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, a_program_past_the_limit_answers_timeout_and_leaves_no_directory) {
  // With exec the sleep takes over the shell's process, so the program that is started is the one
  // that overstays, with no child of its own.
  tex.program("pdflatex", "exec sleep 60");
  auto reply = compile(bundle_of("a.tex", {text_file("a.tex", "x")}), tex.setup(std::chrono::milliseconds(300)));
  EXPECT_EQ(reply, json({{"error", "latex_timeout"}}));
  EXPECT_TRUE(no_work_dir_left());
}

TEST_F(Compile, an_abandoned_compile_kills_its_program_and_removes_its_work_directory) {
  const fs::path pid_file = home.root() / "pid";
  // The process id stays the same through exec, so it names the sleep later on. Writing to a
  // second name and renaming it means that once the file exists, it is complete.
  tex.program("pdflatex", "echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                              pid_file.string() + "'; exec sleep 60");
  auto setup = tex.setup();
  // The bundle and setup are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures would go with the temporary lambda.
  auto task = runtime::spawn([](Bundle bundle, TexSetup setup) -> boost::asio::awaitable<void> {
    co_await compile_latex(std::move(bundle), std::move(setup));
  }(bundle_of("a.tex", {text_file("a.tex", "x")}), setup));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }));
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  // Shows that the work directory did exist while the program ran, which gives the last check its
  // meaning.
  EXPECT_FALSE(no_work_dir_left());

  task.cancel();
  EXPECT_TRUE(testing::eventually([&] { return task.done(); }));
  // Killed and reaped: not even a zombie is left.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(testing::eventually([&] { return no_work_dir_left(); }));
}

TEST_F(Compile, two_compiles_run_at_once_and_a_waiting_one_whose_caller_leaves_is_dropped) {
  // Each run marks itself running, notes when it finds more than two running, and waits until
  // the test releases its stem.
  const std::string dir = home.root().string();
  // A run gives up waiting after 600 rounds of 0.05 seconds, about 30 seconds. It removes only its
  // running mark, while the started mark stays for the test to read.
  tex.program("pdflatex", std::string(kStemOfMain) + "; touch '" + dir + "/running-'$stem '" + dir +
                              "/started-'$stem; [ $(ls '" + dir + "' | grep -c '^running-') -gt 2 ] && touch '" + dir +
                              "/overlap'; i=0; while [ ! -e '" + dir + "/release-'$stem ] && [ $i -lt 600 ]; do "
                              "sleep 0.05; i=$((i+1)); done; rm '" + dir + "/running-'$stem");
  auto setup = tex.setup();
  auto start = [&](const std::string& stem) {
    return runtime::spawn([](Bundle bundle, TexSetup setup) -> boost::asio::awaitable<void> {
      co_await compile_latex(std::move(bundle), std::move(setup));
    }(bundle_of(stem + ".tex", {text_file(stem + ".tex", "x")}), setup));
  };
  auto started = [&](const std::string& stem) { return fs::exists(home.root() / ("started-" + stem)); };
  auto release = [&](const std::string& stem) { testing::write_text(home.root() / ("release-" + stem), ""); };

  // Four at once: they run two by two.
  std::vector<runtime::Task> tasks;
  for (const char* stem : {"a", "b", "c", "d"}) tasks.push_back(start(stem));
  std::set<std::string> released;
  while (released.size() < 4) {
    // Whichever has started is let go: the order they enter in is the runtime's.
    ASSERT_TRUE(testing::eventually([&] {
      for (const char* stem : {"a", "b", "c", "d"}) {
        // The insert succeeds only once for a stem, so each round releases one compile that was
        // not released before. Waiting for a fixed stem could stall while two others hold both
        // slots.
        if (started(stem) && released.insert(stem).second) {
          release(stem);
          return true;
        }
      }
      return false;
    }));
  }
  EXPECT_TRUE(testing::eventually([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done(); }); }));
  EXPECT_FALSE(fs::exists(home.root() / "overlap"));

  // Two running, one waiting whose page leaves: the next slot goes to the one behind it.
  tex.clear_runs();
  // New stems are needed, because the started and release files of a to d are still there.
  auto e = start("e"), f = start("f");
  ASSERT_TRUE(testing::eventually([&] { return started("e") && started("f"); }));
  auto g = start("g");
  auto h = start("h");
  g.cancel();
  // g ends while e and f still hold both slots, so a waiting compile can be cancelled without ever
  // getting a slot.
  EXPECT_TRUE(testing::eventually([&] { return g.done(); }));
  release("e");
  // f has not been released yet, so h can only be running in the slot that e gave up.
  ASSERT_TRUE(testing::eventually([&] { return started("h"); }));
  release("f");
  release("h");
  EXPECT_TRUE(testing::eventually([&] { return e.done() && f.done() && h.done(); }));
  EXPECT_FALSE(started("g"));
  EXPECT_EQ(tex.runs().size(), 3u);
  EXPECT_TRUE(no_work_dir_left());
}

}  // namespace
}  // namespace zelto::latex
