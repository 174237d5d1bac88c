#pragma once
// Bytes moved from one TCP socket to another by the kernel, through a pipe of its own, without
// passing through our memory: for long bodies the copies in and out of the process cost more
// than everything else the gateway does with them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace zelto {

// A kernel pipe, closed with the object.
class KernelPipe {
 public:
  // None when the process has no descriptors to spare; then the bytes go the usual way.
  static std::optional<KernelPipe> open();
  KernelPipe(KernelPipe&& other) noexcept;
  KernelPipe& operator=(KernelPipe&&) = delete;
  ~KernelPipe();

  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  std::size_t capacity() const { return capacity_; }

 private:
  KernelPipe(int read_end, int write_end, std::size_t capacity);
  int ends_[2];
  std::size_t capacity_;
};

enum class SpliceEnd {
  moved,          // all of them
  source_ended,   // `from` ended before
  source_failed,  // reading `from` failed (a reset, the connection closed under us)
  sink_failed,    // writing `to` failed: its peer went away
};

// Moves exactly `length` bytes from `from` to `to` through `pipe`, which must be empty; no byte
// after them is read. Both sockets must be non-blocking. Writing to a peer that went away
// raises no SIGPIPE.
boost::asio::awaitable<SpliceEnd> splice_between(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                                 std::uint64_t length, KernelPipe& pipe);

}  // namespace zelto
