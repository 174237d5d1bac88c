// Moving bytes between sockets in the kernel: exactly the bytes asked for, in order, and each
// way it can end, against real loopback connections whose far ends are plain blocking sockets.

#include "platform/splice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace zelto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

char pattern(std::uint64_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xff); }

std::string pattern_bytes(std::uint64_t from, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(from + i);
  return bytes;
}

// A loopback connection: our end on `io`, non-blocking as the gateway's are, and the far end,
// used blocking from a thread of its own.
struct Link {
  tcp::socket ours;
  tcp::socket theirs;
};

Link connect_pair(asio::io_context& io, asio::io_context& far_io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket theirs(far_io);
  theirs.connect(acceptor.local_endpoint());
  tcp::socket ours = acceptor.accept();
  ours.non_blocking(true);
  return {std::move(ours), std::move(theirs)};
}

class Splice : public ::testing::Test {
 protected:
  // Runs the move to its end; `from`'s far end is written and `to`'s far end read by the
  // given functions on their own threads meanwhile.
  template <typename Write, typename Read>
  SpliceEnd run(std::uint64_t length, Write write, Read read) {
    auto pipe = KernelPipe::open();
    EXPECT_TRUE(pipe);
    std::optional<SpliceEnd> end;
    asio::co_spawn(io, splice_between(source.ours, sink.ours, length, *pipe),
                   [&](std::exception_ptr, SpliceEnd e) { end = e; });
    std::thread writer([&] { write(source.theirs); });
    std::thread reader([&] { read(sink.theirs); });
    io.run();
    if (end != SpliceEnd::moved) {
      // The far ends may still be waiting for what will not come.
      source.ours.close();
      sink.ours.close();
    }
    writer.join();
    reader.join();
    EXPECT_TRUE(end);
    return end.value_or(SpliceEnd::source_failed);
  }

  asio::io_context io, far_io;
  Link source = connect_pair(io, far_io);
  Link sink = connect_pair(io, far_io);
};

struct Whole {
  const char* name;
  std::uint64_t length;
  std::size_t read_size;  // of the page's reads
  std::chrono::milliseconds pause;  // between them: a slow page fills the pipe and the socket
};
void PrintTo(const Whole& c, std::ostream* os) { *os << c.name; }

class SpliceWhole : public Splice, public ::testing::WithParamInterface<Whole> {};

TEST_P(SpliceWhole, moves_exactly_the_bytes_asked_for_and_leaves_the_next_ones) {
  const auto& c = GetParam();
  std::string received;
  auto end = run(
      c.length,
      [&](tcp::socket& far) {
        for (std::uint64_t sent = 0; sent < c.length;) {
          auto piece = pattern_bytes(sent, std::min<std::uint64_t>(c.length - sent, 300'000));
          asio::write(far, asio::buffer(piece));
          sent += piece.size();
        }
        asio::write(far, asio::buffer(std::string_view("NEXT")));
      },
      [&](tcp::socket& far) {
        std::string piece(c.read_size, '\0');
        boost::system::error_code ec;
        while (received.size() < c.length) {
          std::size_t n = far.read_some(asio::buffer(piece), ec);
          if (ec) break;
          received.append(piece, 0, n);
          if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
        }
      });
  EXPECT_EQ(end, SpliceEnd::moved);
  ASSERT_EQ(received.size(), c.length);
  EXPECT_TRUE(received == pattern_bytes(0, c.length)) << "the bytes differ or came out of order";
  // What came after the body is still on the source, for whoever reads it next.
  source.ours.non_blocking(false);
  std::string next(4, '\0');
  asio::read(source.ours, asio::buffer(next));
  EXPECT_EQ(next, "NEXT");
}

INSTANTIATE_TEST_SUITE_P(Cases, SpliceWhole, ::testing::Values(
    Whole{"one_byte", 1, 4096, 0ms},
    Whole{"a_few_pieces", 3'000'001, 256 * 1024, 0ms},
    Whole{"slow_page", 12'000'000, 64 * 1024, 1ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Splice, tells_a_source_that_ended_early_from_one_that_broke) {
  // Ended: the server closed after part of the body.
  auto ended = run(
      1'000'000,
      [](tcp::socket& far) {
        asio::write(far, asio::buffer(pattern_bytes(0, 200'000)));
        far.close();
      },
      [](tcp::socket& far) {
        std::string sink(65536, '\0');
        boost::system::error_code ec;
        for (std::size_t got = 0; got < 200'000 && !ec;) got += far.read_some(asio::buffer(sink), ec);
      });
  EXPECT_EQ(ended, SpliceEnd::source_ended);

  // Broke: the connection was reset.
  io.restart();
  source = connect_pair(io, far_io);
  sink = connect_pair(io, far_io);
  auto broke = run(
      1'000'000,
      [](tcp::socket& far) {
        asio::write(far, asio::buffer(pattern_bytes(0, 1000)));
        std::this_thread::sleep_for(50ms);
        far.set_option(tcp::socket::linger(true, 0));
        far.close();
      },
      [](tcp::socket& far) {
        std::string sink(1000, '\0');
        asio::read(far, asio::buffer(sink));
      });
  EXPECT_EQ(broke, SpliceEnd::source_failed);
}

void write_plenty(tcp::socket& far) {
  boost::system::error_code ec;
  auto piece = pattern_bytes(0, 1'000'000);
  for (int i = 0; i < 50 && !ec; ++i) asio::write(far, asio::buffer(piece), ec);
}

void read_to_end(tcp::socket& far) {
  std::string piece(65536, '\0');
  boost::system::error_code ec;
  while (!ec) far.read_some(asio::buffer(piece), ec);
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST_F(Splice, a_page_that_went_away_ends_it_without_a_signal) {
  // Gone mid-way: the page reset its connection.
  auto reset = run(50'000'000, write_plenty, [](tcp::socket& far) {
    std::string piece(100'000, '\0');
    asio::read(far, asio::buffer(piece));
    far.set_option(tcp::socket::linger(true, 0));
    far.close();
  });
  EXPECT_EQ(reset, SpliceEnd::sink_failed);

  // Our end can no longer send: the write fails with the error that raises SIGPIPE.
  io.restart();
  source = connect_pair(io, far_io);
  sink = connect_pair(io, far_io);
  sink.ours.shutdown(tcp::socket::shutdown_send);
  auto shut = run(50'000'000, write_plenty, read_to_end);
  EXPECT_EQ(shut, SpliceEnd::sink_failed);
  EXPECT_FALSE(sigpipe_pending());  // and none is left waiting for this thread
}

}  // namespace
}  // namespace zelto
