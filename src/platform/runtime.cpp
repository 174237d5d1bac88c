#include "platform/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"

namespace asio = boost::asio;

namespace zelto::runtime {
namespace {

constexpr std::size_t kOffRuntime = SIZE_MAX;
thread_local std::size_t t_worker = kOffRuntime;

// Started on first use; stopped and joined at exit. The contexts themselves are never
// destroyed: a task frame destroyed during exit could reach state that is already gone.
// They stay reachable from a static pointer that no destructor clears, so that what they
// still hold at exit is kept, not lost, also for a leak checker.
std::vector<asio::io_context*>& kept_contexts() {
  static auto* contexts = new std::vector<asio::io_context*>;
  return *contexts;
}

class Pool {
 public:
  Pool() {
    // Three in eight usable CPUs: the gateway shares the machine with the web view's
    // processes and the servers it talks to. Measured on 8 threads under load from outside,
    // 3 workers answered with a lower p99 than 4 (at 16 connections 0.5-0.7 ms against
    // 1.2-1.3) and 4 served more requests than 8: a worker with more of the connections sleeps
    // and wakes less often per request, and here a wake-up is dear.
    std::size_t count = std::max(2u, usable_cpus() * 3 / 8);
    start_blocking_pool();  // first, so that it goes last
    for (std::size_t i = 0; i < count; ++i) {
      auto* io = new asio::io_context(1);  // one thread each: Asio can skip waking others
      contexts_.push_back(io);
      guards_.push_back(asio::make_work_guard(*io));
    }
    for (std::size_t i = 0; i < count; ++i)
      threads_.emplace_back([io = contexts_[i], i] {
        t_worker = i;
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            // A completion handler threw: the worker keeps serving.
            log::error(target::app, "runtime task failed: {}", e.what());
          }
        }
      });
  }
  ~Pool() {
    for (auto* io : contexts_) io->stop();
    for (auto& t : threads_) t.join();
  }
  std::size_t size() const { return contexts_.size(); }
  asio::io_context& at(std::size_t i) { return *contexts_[i]; }
  asio::io_context& next() { return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

 private:
  std::vector<asio::io_context*>& contexts_ = kept_contexts();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

Pool& pool() {
  static Pool p;
  return p;
}

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::mutex g_poster_mutex;
MainPoster g_poster;

}  // namespace

asio::io_context& io() {
  if (t_worker != kOffRuntime) return pool().at(t_worker);
  return pool().next();
}
asio::any_io_executor executor() { return io().get_executor(); }
asio::io_context& next_io() { return pool().next(); }
std::size_t worker_count() { return pool().size(); }
asio::io_context& worker_io(std::size_t worker) { return pool().at(worker); }
std::optional<std::size_t> current_worker() {
  if (t_worker == kOffRuntime) return std::nullopt;
  return t_worker;
}
bool on_runtime_thread() { return t_worker != kOffRuntime; }

// ---- tasks -------------------------------------------------------------------------

struct Task::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  std::atomic<bool> done{false};
};

void Task::cancel() const {
  if (!state_ || state_->done) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::done() const { return !state_ || state_->done; }

Task spawn(asio::awaitable<void> task) {
  auto state = std::make_shared<Task::State>(asio::make_strand(io()));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   if (error && !is_cancellation(error)) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::error(target::app, "task failed: {}", e.what());
                     } catch (...) {
                       log::error(target::app, "task failed: unknown exception");
                     }
                   }
                   state->done = true;
                 }));
  return Task(std::move(state));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Notify --------------------------------------------------------------------------

struct Notify::State : std::enable_shared_from_this<Notify::State> {
  using Handler = asio::any_completion_handler<void(boost::system::error_code, bool)>;
  struct Waiter {
    Waiter(std::uint64_t i, Handler h, asio::any_io_executor e, std::shared_ptr<asio::steady_timer> t)
        : id(i), handler(std::move(h)), ex(std::move(e)), timer(std::move(t)) {}
    Waiter(Waiter&&) noexcept = default;
    // By swapping the handlers: Boost 1.81's move assignment of a handler wraps the handler in
    // itself without end.
    Waiter& operator=(Waiter&& other) noexcept {
      id = other.id;
      handler.swap(other.handler);
      ex = std::move(other.ex);
      timer = std::move(other.timer);
      return *this;
    }

    std::uint64_t id;
    Handler handler;
    asio::any_io_executor ex;  // the waiting coroutine's
    std::shared_ptr<asio::steady_timer> timer;  // wait_for only
  };

  std::mutex mutex;
  bool pending = false;  // a notify nobody has taken yet
  std::uint64_t next_id = 1;
  std::vector<Waiter> waiters;  // seldom more than one; a deque would allocate when made

  static void complete(Waiter waiter, boost::system::error_code ec, bool notified) {
    if (waiter.timer) waiter.timer->cancel();
    asio::post(waiter.ex, [h = std::move(waiter.handler), ec, notified]() mutable { std::move(h)(ec, notified); });
  }

  // Removes waiter `id` if it still waits; the remover completes it.
  std::optional<Waiter> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters.end()) return std::nullopt;
    Waiter w = std::move(*it);
    waiters.erase(it);
    return w;
  }

  void notify() {
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        pending = true;
        return;
      }
      woken = std::move(waiters.front());
      waiters.erase(waiters.begin());
    }
    complete(std::move(*woken), {}, true);
  }

  template <typename Token>
  auto async_wait(std::optional<std::chrono::steady_clock::duration> timeout, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [self = shared_from_this(), timeout](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, executor());
          Handler erased(std::move(handler));
          std::unique_lock lock(self->mutex);
          if (self->pending) {
            self->pending = false;
            lock.unlock();
            asio::post(ex, [h = std::move(erased)]() mutable { std::move(h)(boost::system::error_code{}, true); });
            return;
          }
          std::uint64_t id = self->next_id++;
          std::shared_ptr<asio::steady_timer> timer;
          if (timeout) timer = std::make_shared<asio::steady_timer>(ex, *timeout);
          // The erased handler owns the slot now; our cancellation handler hangs off it.
          auto slot = erased.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(self), id](asio::cancellation_type) {
              if (auto s = weak.lock())
                if (auto w = s->take(id)) complete(std::move(*w), asio::error::operation_aborted, false);
            });
          }
          self->waiters.push_back(Waiter{id, std::move(erased), ex, timer});
          // Armed under the lock so that a notify cannot cancel the timer before it waits.
          if (timer)
            timer->async_wait([weak = std::weak_ptr(self), id](boost::system::error_code ec) {
              if (ec) return;
              if (auto s = weak.lock())
                if (auto w = s->take(id)) {
                  w->timer.reset();
                  complete(std::move(*w), {}, false);
                }
            });
        },
        token);
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { state_->notify(); }

asio::awaitable<void> Notify::wait() {
  co_await state_->async_wait(std::nullopt, asio::use_awaitable);
}

asio::awaitable<bool> Notify::wait_for(std::chrono::steady_clock::duration timeout) {
  co_return co_await state_->async_wait(timeout, asio::use_awaitable);
}

// ---- main thread ---------------------------------------------------------------------

void set_main_poster(MainPoster poster) {
  std::lock_guard lock(g_poster_mutex);
  g_poster = std::move(poster);
}

void post_to_main(std::function<void()> closure) {
  MainPoster poster;
  {
    std::lock_guard lock(g_poster_mutex);
    poster = g_poster;
  }
  if (poster) poster(std::move(closure));
}

}  // namespace zelto::runtime
