/*
 * Exercises the task runtime: running and cancelling coroutines, counting usable CPUs, the Notify
 * wake-up and posting to the main thread. Tasks signal through a promise or latch that they have
 * started, and the tests then wake or cancel them and poll done(). Tasks take promises, counters
 * and Notify objects by reference, so a test must see its tasks finish before those locals go
 * away.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "support/log_capture.hpp"

namespace zelto::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> throws() {
  throw std::runtime_error("broken");
  // Never reached, but it makes the function a coroutine: without it the exception would leave the
  // call itself, before any task existed.
  co_return 0;
}
// Coroutine lambdas must not capture: the closure is gone before the task runs.
asio::awaitable<void> fail_with(const char* what) {
  throw std::runtime_error(what);
  co_return;
}
asio::awaitable<void> sleep_long(std::promise<void>& started, std::atomic<bool>& finished) {
  started.set_value();
  co_await sleep_for(std::chrono::hours(1));
  finished = true;
}
asio::awaitable<void> wait_once(Notify& wake, std::promise<void>& waiting) {
  waiting.set_value();
  co_await wake.wait();
}
asio::awaitable<bool> wait_long(Notify& wake, std::promise<void>& waiting) {
  waiting.set_value();
  co_return co_await wake.wait_for(std::chrono::hours(1));
}
asio::awaitable<void> wait_and_count(Notify& wake, std::latch& waiting, std::atomic<int>& woken) {
  waiting.count_down();
  co_await wake.wait();
  ++woken;
}
asio::awaitable<void> meet(std::latch& both, std::promise<void>& done) {
  EXPECT_TRUE(on_runtime_thread());
  // Blocks the worker thread itself instead of suspending the coroutine, so a single worker could
  // never reach the second task.
  both.arrive_and_wait();
  done.set_value();
  co_return;
}

TEST(Runtime, block_on_returns_the_result_of_the_task) {
  EXPECT_EQ(block_on(answer()), 42);
  EXPECT_THROW(block_on(throws()), std::runtime_error);
}

TEST(Runtime, runs_tasks_on_at_least_two_threads) {
  // Both tasks block until the other one runs: this finishes only with two workers.
  std::latch both(2);
  std::promise<void> a, b;
  spawn(meet(both, a));
  spawn(meet(both, b));
  a.get_future().get();
  b.get_future().get();
  EXPECT_FALSE(on_runtime_thread());
}

TEST(Runtime, an_exception_escaping_a_task_is_logged_as_an_error) {
  testing::LogCapture logs;
  auto task = spawn(fail_with("disk on fire"));
  while (!task.done()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.count("ERROR zelto: task failed: disk on fire"), 1u);
}

TEST(Runtime, cancel_aborts_a_waiting_task_quietly) {
  testing::LogCapture logs;
  std::atomic<bool> finished_sleep{false};
  std::promise<void> started;
  auto task = spawn(sleep_long(started, finished_sleep));
  // Waiting for the start makes sure that cancel() meets a task whose body is already running, not
  // one still queued.
  started.get_future().get();
  task.cancel();
  while (!task.done()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(finished_sleep);
  EXPECT_TRUE(logs.lines().empty());
}

// Pools are sized by the CPUs the process may use, not by the machine's: a container or
// taskset that gives it one CPU must not get a pool sized for sixteen.
TEST(Runtime, usable_cpus_follows_the_affinity_of_the_thread) {
  unsigned whole = usable_cpus();
  EXPECT_GE(whole, 1u);
  // Affinity set with pid 0 applies to the calling thread only. A thread of its own takes the
  // narrowed mask with it, so the last check still finds the full count.
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU the thread is running on is surely one it may use; a fixed number such as 0 might
    // not be.
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), 1u);
  }).join();
  EXPECT_EQ(usable_cpus(), whole);
}

TEST(Notify, a_notify_given_while_nobody_waits_counts_for_the_next_wait) {
  Notify wake;
  wake.notify_one();
  wake.notify_one();  // at most one is kept
  // The kept notify ends the one-hour wait at once. Had both been kept, the second wait would
  // return true instead of running out after 10 ms.
  EXPECT_TRUE(block_on(wake.wait_for(1h)));
  EXPECT_FALSE(block_on(wake.wait_for(10ms)));
}

TEST(Notify, wakes_a_task_waiting_on_another_thread) {
  Notify wake;
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    return block_on(wait_long(wake, waiting));
  });
  waiting.get_future().get();
  // The promise is set just before the wait begins, so this notify may come first; it is then kept
  // for that wait.
  wake.notify_one();
  EXPECT_TRUE(result.get());
}

TEST(Notify, wakes_one_waiter_per_notify) {
  Notify wake;
  std::atomic<int> woken{0};
  std::latch both_waiting(2);
  auto first = spawn(wait_and_count(wake, both_waiting, woken));
  auto second = spawn(wait_and_count(wake, both_waiting, woken));
  both_waiting.wait();
  std::this_thread::sleep_for(20ms);  // let both reach wait()
  wake.notify_one();
  while (woken < 1) std::this_thread::sleep_for(1ms);
  // Gives a second task woken by mistake the time to count itself before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, 1);
  wake.notify_one();
  while (!first.done() || !second.done()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken, 2);
}

TEST(Notify, a_cancelled_wait_does_not_swallow_the_next_notify) {
  Notify wake;
  std::promise<void> waiting;
  auto task = spawn(wait_once(wake, waiting));
  waiting.get_future().get();
  // The promise is set before wait() is entered; the pause lets the task get there, so that the
  // cancel hits a registered waiter.
  std::this_thread::sleep_for(20ms);
  task.cancel();
  while (!task.done()) std::this_thread::sleep_for(1ms);
  wake.notify_one();
  // If the cancelled waiter still stood in line, it would take the notify and this wait would last
  // the full hour.
  EXPECT_TRUE(block_on(wake.wait_for(1h)));
}

TEST(MainPoster, posts_are_dropped_without_a_poster_and_delivered_with_one) {
  int ran = 0;
  post_to_main([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  std::vector<std::function<void()>> queued;
  set_main_poster([&](std::function<void()> f) { queued.push_back(std::move(f)); });
  post_to_main([&] { ++ran; });
  // The poster refers to the local queue, so it is removed before the queue goes away. Of the
  // three posts only the middle one is queued, and running it brings the count to 1.
  set_main_poster(nullptr);
  post_to_main([&] { ++ran; });
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zelto::runtime
