/*
 * Hands jobs to a small shared thread pool and, for an awaiting caller, posts its continuation
 * back to the caller's own executor afterwards.
 */
#include "platform/blocking_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "platform/runtime.hpp"

namespace asio = boost::asio;

namespace zelto::runtime {
namespace {

asio::thread_pool& pool() {
  // Half the CPUs, kept between 2 and 4: 2 CPUs give 2 threads, 6 give 3 and 16 give 4.
  static asio::thread_pool threads(std::clamp(usable_cpus() / 2, 2u, 4u));
  return threads;
}

}  // namespace

asio::awaitable<void> run_blocking_job(std::function<void()> job) {
  asio::use_awaitable_t<> token;
  co_await asio::async_initiate<asio::use_awaitable_t<>, void()>(
      [&job](auto handler) {
        // The guard keeps the caller's executor from running out of work while the job is on the
        // pool.
        auto resume_on = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool(), [job = std::move(job), handler = std::move(handler), resume_on = std::move(resume_on)]() mutable {
          // An exception leaving `job` would end the process; `run_blocking` catches it inside the
          // job.
          job();
          auto executor = resume_on.get_executor();
          asio::post(executor, std::move(handler));
        });
      },
      token);
}

void post_blocking(std::function<void()> job) { asio::post(pool(), std::move(job)); }

void start_blocking_pool() { (void)pool(); }

}  // namespace zelto::runtime
