#pragma once
// The process's one async runtime: a pool of worker threads, each running an Asio
// io_context of its own, and the hand-over of closures to the main (GTK) thread.
//
// One context per worker, not one shared by all: with a shared context every post wakes
// another thread, and a request that hops threads at each step costs several times its work.
// Work stays on the worker it started on; new work from outside is dealt out in turn.
//
// Kept light on purpose: include <boost/asio/...> headers only in .cpp files and in
// headers that need awaitables.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace zelto::runtime {

// Started on first use with max(2, three in eight usable CPUs) workers.
// The calling worker's context; on any other thread, the next worker's in turn.
boost::asio::io_context& io();
boost::asio::any_io_executor executor();  // io()'s
// The next worker's context in turn, also on a worker: for spreading work such as connections.
boost::asio::io_context& next_io();
std::size_t worker_count();
// The CPUs the calling thread may run on: fewer than the machine's in a container or under
// taskset, where sizing thread pools by the hardware would oversubscribe. At least 1.
unsigned usable_cpus();
boost::asio::io_context& worker_io(std::size_t worker);
// The calling worker's index, or none off the runtime.
std::optional<std::size_t> current_worker();
// True on one of the runtime's worker threads.
bool on_runtime_thread();

// A spawned task. cancel() aborts it: the operation it waits on ends with
// operation_aborted (an exception in the task, which then unwinds). Dropping the handle
// does not cancel.
class Task {
 public:
  Task() = default;
  void cancel() const;  // any thread; no effect once the task ended
  bool done() const;

  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` on a strand of its own on io(). An exception that escapes it is
// logged at ERROR and dropped (a cancelled task ends quietly).
Task spawn(boost::asio::awaitable<void> task);

// Blocks the calling thread until `task` finishes on the runtime and returns its result
// (rethrowing what escaped it). Not for runtime threads: they would wait on themselves.
template <typename T>
T block_on(boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr error) {
      if (error) promise->set_exception(error);
      else promise->set_value();
    });
  } else {
    boost::asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr error, T value) {
      if (error) promise->set_exception(error);
      else promise->set_value(std::move(value));
    });
  }
  return future.get();
}

// Suspends the calling coroutine (operation_aborted when its task is cancelled).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// A wake-up signal with notify-one semantics: a notify given while nobody waits is kept
// for the next wait (at most one is kept). Safe to use from any thread.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  boost::asio::awaitable<void> wait();
  // Waits for a notify or the time-out, whichever comes first; true when notified.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The main-thread hand-over. The desktop shell installs the poster at start-up; until then
// (and after shutdown, and in tests without a shell) posts are dropped.
using MainPoster = std::function<void(std::function<void()>)>;
void set_main_poster(MainPoster poster);
void post_to_main(std::function<void()> closure);

}  // namespace zelto::runtime
