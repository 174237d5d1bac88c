/*
 * Checks that the soft limit on open files can be raised to the hard one and that the new value is
 * reported; a forked child does the work and answers through its exit status.
 */
#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelto {
namespace {

// In a child, so that this process keeps its own limit.
TEST(DescriptorLimit, the_soft_limit_is_raised_to_the_hard_one) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lowered = limit;
    lowered.rlim_cur = 64;
    // _exit skips the exit handlers and buffers copied from the parent. Status 2 marks a failed
    // preparation, 1 a wrong result.
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    const auto reported = raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == limit.rlim_max && reported == now.rlim_cur ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelto
