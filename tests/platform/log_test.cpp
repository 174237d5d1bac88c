/*
 * Checks how a filter text gives each target its level, how init() reads ZELTO_LOG, and what
 * becomes of the records written. The filter set by init() or set_filter() stays in force for
 * later calls, so the init test puts the default back at its end and the formatting test sets its
 * own. The last test forks, because a failure there would kill the process that runs it.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zelto::log {
namespace {

struct FilterCase {
  const char* spec;
  const char* target;
  Level expected;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.spec; }


class FilterTest : public ::testing::TestWithParam<FilterCase> {};

// With "zelto::proxy=debug,zelto=info" both directives match zelto::proxy and the longer one wins,
// whichever comes first; zelto::config matches only the shorter and gets info. A lone word is a
// level if it names one, in any case, and otherwise a target at trace.
TEST_P(FilterTest, picks_the_most_specific_directive) {
  auto filter = Filter::parse(GetParam().spec);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for(GetParam().target), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTest, ::testing::Values(
    FilterCase{"zelto=info,warn", "zelto", Level::info},
    FilterCase{"zelto=info,warn", "zelto::proxy", Level::info},
    FilterCase{"zelto=info,warn", "zeltox", Level::warn},  // a prefix must end at "::"
    FilterCase{"zelto=info,warn", "hyper", Level::warn},
    FilterCase{"zelto=info,zelto::proxy=debug", "zelto::proxy", Level::debug},
    FilterCase{"zelto::proxy=debug,zelto=info", "zelto::proxy", Level::debug},
    FilterCase{"zelto::proxy=debug,zelto=info", "zelto::config", Level::info},
    FilterCase{"DEBUG", "anything", Level::debug},
    FilterCase{"zelto=off", "zelto::tray", Level::off},
    FilterCase{"zelto", "zelto::service", Level::trace},
    FilterCase{" zelto = warn , error ", "zelto", Level::warn}));

TEST(FilterParse, refuses_what_does_not_parse) {
  // One bad directive refuses the whole text: "zelto=info,=warn" fails although its first half is
  // valid.
  for (const char* spec : {"", ",", "zelto=loud", "=info", "zelto=info,=warn", "two words"})
    EXPECT_FALSE(Filter::parse(spec)) << spec;
}

TEST(LogInit, falls_back_to_the_default_filter) {
  testing::TempHome home;
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("zelto=chatty")}) {
    home.set_env("ZELTO_LOG", value);
    init();
    EXPECT_TRUE(enabled(Level::info, "zelto::proxy"));
    EXPECT_FALSE(enabled(Level::debug, "zelto::proxy"));
    EXPECT_FALSE(enabled(Level::info, "other"));
    EXPECT_TRUE(enabled(Level::warn, "other"));
  }
  home.set_env("ZELTO_LOG", "zelto::offline=trace");
  init();
  EXPECT_TRUE(enabled(Level::trace, "zelto::offline"));
  // No directive covers the parent "zelto" here and there is no bare level, so even info is off.
  EXPECT_FALSE(enabled(Level::info, "zelto"));
  home.set_env("ZELTO_LOG", std::nullopt);
  init();
}

TEST(LogWrite, formats_only_enabled_records_for_sinks) {
  set_filter(Filter::default_filter());
  testing::LogCapture capture;
  info(zelto::target::proxy, "local proxy on 127.0.0.1:{}", 4242);
  debug(zelto::target::proxy, "not shown");
  warn("elsewhere", "cannot save session: {}", "disk full");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO zelto::proxy: local proxy on 127.0.0.1:4242",
                                                        "WARN elsewhere: cannot save session: disk full"}));
}

// Started from a pipe whose reader has gone (a closed terminal pager, a dead log collector),
// the client must lose its log lines, not its life.
TEST(LogWrite, a_reader_of_standard_output_that_went_away_does_not_end_the_process) {
  // fork() copies the stdio buffer, so it is emptied first to leave the child none of the parent's
  // output.
  std::fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    // With the read end closed here, the pipe has no reader once the child writes to it.
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    // The default action of SIGPIPE is to end the process. Setting it keeps an inherited "ignore"
    // from making the test pass by itself.
    std::signal(SIGPIPE, SIG_DFL);
    warn(zelto::target::config, "cannot save session: {}", "disk full");
    warn(zelto::target::config, "cannot save session: {}", "disk full");
    // _exit skips the exit handlers and the rest of the test run, which belong to the parent.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace zelto::log
