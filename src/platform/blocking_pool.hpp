#pragma once
// A few threads beside the runtime's workers for work that may take long: large file writes,
// directory trees, waits on child processes. A worker that did such work itself would hold up
// every connection dealt to it.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelto::runtime {

// Runs `job` on the blocking pool and resumes the caller on its own executor when it is done.
// Not cancellable on purpose: the caller stays suspended until the job ended, so the job may
// use what the caller holds by reference.
boost::asio::awaitable<void> run_blocking_job(std::function<void()> job);

// Runs `job` on the blocking pool without waiting for it (clean-up after an abandoned task).
void post_blocking(std::function<void()> job);

// Makes the pool now, if it is not there yet. The runtime calls it before its workers start:
// statics are destroyed in the reverse order they were made, so at exit the pool then outlives
// every worker that can still post to it (a timer firing as the process ends).
void start_blocking_pool();

// `f()` on the blocking pool; its result, or its exception rethrown in the caller.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_job([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await run_blocking_job([&] {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace zelto::runtime
