// Long work beside the runtime's workers: off the worker, back on it, results and errors.

#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <tuple>

#include "platform/blocking_pool.hpp"
#include "platform/runtime.hpp"

namespace zelto::runtime {
namespace {

TEST(BlockingPool, runs_off_the_workers_and_resumes_on_the_callers_worker) {
  auto [worker_before, job_on_runtime, worker_after, value] =
      block_on([]() -> boost::asio::awaitable<std::tuple<std::optional<std::size_t>, bool, std::optional<std::size_t>, int>> {
        auto before = current_worker();
        // Starts as true, so the check below fails if the job never runs.
        bool on_runtime = true;
        // The job may use the coroutine's locals by reference, because the suspended frame stays
        // alive until the result is back.
        int value = co_await run_blocking([&] {
          on_runtime = on_runtime_thread();
          return 42;
        });
        co_return std::tuple{before, on_runtime, current_worker(), value};
      }());
  // Needed for the comparison below: two empty values would be equal as well.
  EXPECT_TRUE(worker_before);
  EXPECT_FALSE(job_on_runtime);
  EXPECT_EQ(worker_after, worker_before);
  EXPECT_EQ(value, 42);
}

TEST(BlockingPool, a_jobs_exception_reaches_the_caller) {
  // The return type is spelled out because a lambda that only throws would otherwise return void.
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("job failed"); })), std::runtime_error);
}

}  // namespace
}  // namespace zelto::runtime
