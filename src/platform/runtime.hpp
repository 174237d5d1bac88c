#pragma once
// The process's one async runtime: an Asio io_context run by a pool of worker threads,
// and the hand-over of closures to the main (GTK) thread.
//
// Kept light on purpose: include <boost/asio/...> headers only in .cpp files and in
// headers that need awaitables.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zelto::runtime {

// The shared io_context, started on first use with max(2, hardware threads) workers.
boost::asio::io_context& io();
boost::asio::any_io_executor executor();

// Runs `task` on the runtime; an exception that escapes it is logged at ERROR and dropped.
void spawn(boost::asio::awaitable<void> task);

// Blocks the calling (non-runtime) thread until `task` finishes and returns its result.
template <typename T>
T block_on(boost::asio::awaitable<T> task);

// Suspends the calling coroutine.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// A wake-up signal with notify-one semantics: a notify given while nobody waits is kept
// for the next wait (at most one is kept).
class Notify {
 public:
  Notify();
  ~Notify();
  void notify_one();
  boost::asio::awaitable<void> wait();
  // Waits for a notify or the time-out, whichever comes first; true when notified.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The main-thread hand-over. The desktop shell installs the poster at start-up; until then
// (and after shutdown, and in tests without a shell) posts are dropped.
using MainPoster = std::function<void(std::function<void()>)>;
void set_main_poster(MainPoster poster);
void post_to_main(std::function<void()> closure);

}  // namespace zelto::runtime

