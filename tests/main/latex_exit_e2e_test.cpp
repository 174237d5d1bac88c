// The real `zelto` binary told to end (the end of a desktop session, Ctrl+C, a closed
// terminal) while the page has a LaTeX compile running: it leaves the normal way, and no TeX
// program and no work directory is left behind.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "latex/fake_tex.hpp"
#include "support/client_fixture.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LatexExit : public testing::ClientFixture, public ::testing::WithParamInterface<int> {};

TEST_P(LatexExit, a_signal_ends_the_client_its_compile_and_the_work_directory) {
  const fs::path tmp = home_.root() / "tmp";
  fs::create_directories(tmp);
  home_.set_env("TMPDIR", tmp.string());
  // latexmk, first on PATH, starts a program of its own and waits for it.
  const std::string marker = "zelto-exit-mark-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam());
  const fs::path latexmk = home_.root() / "bin" / "latexmk";
  testing::write_text(latexmk, "#!/bin/sh\nln -s /usr/bin/sleep ./sleep-" + marker + "; ./sleep-" + marker +
                                   " 600 & touch started; wait\n");
  fs::permissions(latexmk, fs::perms::owner_all);
  configure();
  server_.on("GET", "/", testing::Reply::html(page(
                             "fetch('/__zelto/latex/compile', {method: 'POST', body: JSON.stringify({main: 'a.tex', "
                             "engine: 'pdflatex', files: [{path: 'a.tex', data: btoa('x')}]})})")));

  auto client = start();
  ASSERT_TRUE(testing::eventually([&] { return testing::started_work_dir(tmp).has_value(); }));
  ASSERT_TRUE(testing::any_process_with(marker));

  ::kill(client->pid(), GetParam());
  int status = 0;
  ASSERT_TRUE(client->wait_for_exit(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testing::eventually([&] { return !testing::any_process_with(marker); }));
  EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(Signals, LatexExit, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace zelto
