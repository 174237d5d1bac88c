#include "platform/child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include "platform/blocking_pool.hpp"

extern char** environ;

namespace zelto::process {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The process groups of the children still running. A task that never ends (the process is
// quitting) never kills its child: those left are killed on the way out.
class LiveGroups {
 public:
  void kill_all() {
    std::lock_guard lock(mutex_);
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
  }
  void add(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.insert(group);
  }
  void remove(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

// Never destroyed: reaps on the blocking pool may still come in during exit.
LiveGroups& live_groups() {
  static LiveGroups* groups = [] {
    auto* made = new LiveGroups;
    std::atexit([] { live_groups().kill_all(); });
    return made;
  }();
  return *groups;
}

// A started child, in a process group of its own. Unless it was reaped, the whole group is
// killed on the way out and the child reaped off the worker.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    kill_group();
    runtime::post_blocking([pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      live_groups().remove(pid);
    });
  }
  pid_t* pid_slot() { return &pid_; }
  void started() { live_groups().add(pid_); }
  void kill_group() const { ::kill(-pid_, SIGKILL); }
  // Without `block`, an error when the child cannot be reaped yet.
  std::error_code reap(int& status, bool block) {
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return last_error();
    if (got == 0) return std::make_error_code(std::errc::resource_unavailable_try_again);
    reaped_ = true;
    live_groups().remove(pid_);
    return {};
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Ours, with `overrides` set or replaced.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; })) continue;
    out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipes {
  Fd out_read, err_read, exit;
};

// Blocks every signal on this thread for a while: no handler of ours may run in the child
// while it still shares our memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// The child side between vfork and exec: system calls only, no allocation, no lock. A
// failure's errno goes back through `report`, which exec closes on success.
[[noreturn]] void become_program(const char* program, char* const* argv, char* const* envp, const char* directory,
                                 int out, int err, int report, pid_t parent) {
  auto fail = [report] {
    int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  };
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(sig, &plain, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and the gaps
  }
  // Its own group, so that a time-out also ends what it started (latexmk's engine runs).
  if (::setpgid(0, 0) != 0) fail();
  // Killed with us, even when we are killed: a child must not run on for minutes after the
  // client is gone. The signal comes when the spawning thread ends: a runtime worker, which
  // lives as long as the process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
  if (::chdir(directory) != 0) fail();
  // Whatever another thread opened without close-on-exec stays ours.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  fail();
  ::_exit(127);  // not reached: `fail` ends the child
}

std::error_code spawn(const Command& command, Child& child, Pipes& pipes) {
  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return last_error();
  pipes.out_read.reset(out[0]);
  Fd out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return last_error();
  pipes.err_read.reset(err[0]);
  Fd err_write(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return last_error();
  Fd report_read(report[0]), report_write(report[1]);

  // The child changes directory before it starts the program: a relative path would be
  // looked up from there.
  std::error_code ec;
  std::string program = std::filesystem::absolute(command.program, ec).string();
  if (ec) return ec;
  std::vector<std::string> args{program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = child_environment(command.env);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const std::string directory = command.directory.string();
  const pid_t parent = ::getpid();

  pid_t pid;
  {
    // vfork, as posix_spawn does, so that a client of a gigabyte does not copy its page
    // tables per TeX run; posix_spawn itself cannot ask for the parent-death signal.
    AllSignalsBlocked blocked;
    pid = ::vfork();
    if (pid == 0) {
      become_program(program.c_str(), argv.data(), envp.data(), directory.c_str(), out_write.get(), err_write.get(),
                     report_write.get(), parent);
    }
  }
  if (pid < 0) return last_error();
  *child.pid_slot() = pid;
  child.started();
  report_write.reset(-1);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    int status;
    (void)child.reap(status, true);
    return {code, std::system_category()};
  }
  int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd < 0) return last_error();
  pipes.exit.reset(exit_fd);
  return {};
}

asio::awaitable<void> drain(stream_descriptor& pipe, std::string& sink) {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), use_tuple);
    sink.append(chunk.data(), n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // the end, or a broken pipe: what came is all there is
  }
}

// Waits for the child's end on its pidfd, then reaps it. The reactor may report a pidfd
// ready that is not (its first wait can complete at once), and a pidfd can tell the end a
// moment before the child can be reaped: either way it is looked at again a little later,
// with a wait that a cancelled caller ends, never with a blocking waitpid that it could not.
asio::awaitable<std::error_code> wait_exit(stream_descriptor& exit, Child& child, int& status) {
  for (;;) {
    auto [ec] = co_await exit.async_wait(stream_descriptor::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::error_code(ec.value(), std::system_category());
    std::error_code reaped = child.reap(status, false);
    if (reaped != std::errc::resource_unavailable_try_again) co_return reaped;
    asio::steady_timer again(exit.get_executor(), std::chrono::milliseconds(5));
    co_await again.async_wait(asio::use_awaitable);
  }
}

// The parallel waits report several aborted operations as one multiple_exceptions; the
// caller is told plainly that it was cancelled.
[[noreturn]] void rethrow_first(std::exception_ptr error) {
  for (;;) {
    try {
      std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& several) {
      error = several.first_exception();
    }
  }
}

}  // namespace

void kill_all() { live_groups().kill_all(); }

asio::awaitable<Outcome> run(const Command& command, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  Child child;
  Pipes fds;
  if (auto ec = spawn(command, child, fds)) co_return ec;

  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, fds.out_read.release());
  stream_descriptor err(executor, fds.err_read.release());
  stream_descriptor exit(executor, fds.exit.release());
  asio::steady_timer timer(executor, limit);
  Finished finished;
  std::variant<std::error_code, std::monostate> first;
  try {
    first = co_await ((drain(out, finished.out) && drain(err, finished.err) &&
                       wait_exit(exit, child, finished.status)) ||
                      timer.async_wait(asio::use_awaitable));
  } catch (...) {
    rethrow_first(std::current_exception());
  }
  if (first.index() == 1) {
    child.kill_group();
    int status = 0;
    (void)co_await wait_exit(exit, child, status);  // unless this fails, the child is gone on return
    co_return TimedOut{};
  }
  if (auto ec = std::get<0>(first)) co_return ec;
  co_return std::move(finished);
}

}  // namespace zelto::process
