#include "platform/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/held_sigpipe.hpp"

namespace zelto {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A larger pipe means fewer rounds between the two sockets; 1 MiB is what an unprivileged
// process may ask for by default.
constexpr int kPipeSize = 1024 * 1024;

enum class Step { moved, would_block, ended, failed };
struct Spliced {
  Step step;
  std::size_t bytes = 0;
};

Spliced splice_some(int from, int to, std::size_t most, unsigned flags) {
  for (;;) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | flags);
    if (n > 0) return {Step::moved, static_cast<std::size_t>(n)};
    if (n == 0) return {Step::ended};
    if (errno == EINTR) continue;
    return {errno == EAGAIN ? Step::would_block : Step::failed};
  }
}

}  // namespace

std::optional<KernelPipe> KernelPipe::open() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  int size = ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
  if (size < 0) size = ::fcntl(ends[1], F_GETPIPE_SZ);  // over the user's share: the default
  return KernelPipe(ends[0], ends[1], static_cast<std::size_t>(std::max(size, 4096)));
}

KernelPipe::KernelPipe(int read_end, int write_end, std::size_t capacity)
    : ends_{read_end, write_end}, capacity_(capacity) {}

KernelPipe::KernelPipe(KernelPipe&& other) noexcept : ends_{other.ends_[0], other.ends_[1]}, capacity_(other.capacity_) {
  other.ends_[0] = other.ends_[1] = -1;
}

KernelPipe::~KernelPipe() {
  for (int end : ends_)
    if (end >= 0) ::close(end);
}

asio::awaitable<SpliceEnd> splice_between(tcp::socket& from, tcp::socket& to, std::uint64_t length, KernelPipe& pipe) {
  std::uint64_t left = length;  // still on `from`
  std::size_t held = 0;         // in the pipe
  while (left > 0 || held > 0) {
    bool source_waits = false, sink_waits = false;
    // Slots of the pipe, not bytes, can run out first: a source that would block with bytes
    // held may just face a full pipe, and then the sink's wait below moves things on.
    if (left > 0 && held < pipe.capacity()) {
      auto in = splice_some(from.native_handle(), pipe.write_end(),
                            static_cast<std::size_t>(std::min<std::uint64_t>(left, pipe.capacity() - held)), 0);
      if (in.step == Step::ended) co_return SpliceEnd::source_ended;
      if (in.step == Step::failed) co_return SpliceEnd::source_failed;
      source_waits = in.step == Step::would_block;
      left -= in.bytes;
      held += in.bytes;
    }
    if (held > 0) {
      Spliced out;
      {
        HeldSigpipe held_back;
        out = splice_some(pipe.read_end(), to.native_handle(), held, left > 0 ? SPLICE_F_MORE : 0);
      }
      if (out.step == Step::ended || out.step == Step::failed) co_return SpliceEnd::sink_failed;
      sink_waits = out.step == Step::would_block;
      held -= out.bytes;
    }
    const bool source_stuck = source_waits || left == 0 || held >= pipe.capacity();
    const bool sink_stuck = sink_waits || held == 0;
    if (!source_stuck || !sink_stuck) continue;
    // The sockets' events are edge-triggered: only a wait after "would block" sees the next.
    if (source_waits && sink_waits) {
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (from.async_wait(tcp::socket::wait_read, use_tuple) ||
                             to.async_wait(tcp::socket::wait_write, use_tuple));
      auto [ec] = std::visit([](auto result) { return result; }, first);
      if (ec) co_return first.index() == 0 ? SpliceEnd::source_failed : SpliceEnd::sink_failed;
    } else if (source_waits) {
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return SpliceEnd::source_failed;
    } else {
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) co_return SpliceEnd::sink_failed;
    }
  }
  co_return SpliceEnd::moved;
}

}  // namespace zelto
