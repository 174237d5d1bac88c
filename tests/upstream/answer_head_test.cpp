// The plain answer head: what it reads itself, and what it leaves to the general parser.

#include <gtest/gtest.h>

#include "upstream/answer_head.hpp"

namespace zelto::upstream {
namespace {

// Largest head the parser may accept, 65536 bytes, passed to every parsing call below.
constexpr std::size_t kLimit = 64 * 1024;

// Expected result of one accepted head. The version is major and minor digit together, so 11
// stands for HTTP/1.1. An absent length differs from a length of 0, and keep_alive stays empty
// unless the head has a Connection field.
struct PlainCase {
  std::string name, bytes;
  unsigned version, status;
  std::optional<std::uint64_t> length;
  bool chunked;
  std::optional<bool> keep_alive;
  http::Headers fields;
};

// Several inputs carry bytes after the empty line, such as a body, chunks or the next status line.
// None of these may be read as fields.
TEST(PlainAnswerHead, reads_the_plain_forms_and_stops_at_the_empty_line) {
  const std::vector<PlainCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"a\":\"bcde\"}",
       11, 200, 12, false, std::nullopt, {{"Content-Type", "application/json"}, {"Content-Length", "12"}}},
      {"chunked, any case", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 11, 200,
       std::nullopt, true, std::nullopt, {{"transfer-encoding", "Chunked"}}},
      {"1.0 kept alive", "HTTP/1.0 404 Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", 10, 404, 0,
       false, true, {{"Connection", "Keep-Alive"}, {"Content-Length", "0"}}},
      {"closed, read to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 11, 200, std::nullopt, false, false,
       {{"Connection", "close"}}},
      {"empty reason, no fields", "HTTP/1.1 204 \r\n\r\n", 11, 204, std::nullopt, false, std::nullopt, {}},
      {"values trimmed, empty, obs-text, inner space",
       "HTTP/1.1 200 OK\r\nX-A: \t spaced  out \t\r\nX-Empty:\r\nX-Text: caf\xc3\xa9 au lait\r\n\r\n", 11, 200,
       std::nullopt, false, std::nullopt, {{"X-A", "spaced  out"}, {"X-Empty", ""}, {"X-Text", "caf\xc3\xa9 au lait"}}},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 11, 100, std::nullopt, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers fields;
    auto head = plain_answer_head(c.bytes, kLimit, fields);
    // The head is dereferenced below, so a refusal has to end the test here.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->version, c.version);
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->content_length, c.length);
    EXPECT_EQ(head->chunked, c.chunked);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    // Field order and the spelling of names are kept as received, so the lists are compared by
    // position once their sizes agree.
    ASSERT_EQ(fields.size(), c.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].name, c.fields[i].name);
      EXPECT_EQ(fields[i].value, c.fields[i].value);
    }
    // The size includes the empty line, so the body starts right at that offset. The interim head
    // is 21 bytes of status line plus 4, which makes 25.
    EXPECT_EQ(c.bytes.substr(head->size - 4, 4), "\r\n\r\n");
  }
}

// A refusal means only that this parser does not decide; several of these heads are valid HTTP.
// Anything ambiguous about where the body ends, or out of the ordinary, is handed on instead of
// being interpreted.
TEST(PlainAnswerHead, leaves_every_other_head_to_the_general_parser_untouched) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The 19-digit length would still fit 64 bits, yet it is refused because the rule counts digits.
  // The NUL case passes an explicit length, since building the string from a plain literal would
  // stop at the NUL. In the last case the value alone already takes up the whole limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not all there", ok + "Content-Length: 5\r\n"},
      {"cut in the status line", "HTTP/1.1 20"},
      {"folded line", ok + "X-A: one\r\n two\r\n\r\n"},
      {"two lengths, even equal", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n"},
      {"a list of lengths", ok + "Content-Length: 5, 5\r\n\r\n"},
      {"length and chunks", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunks and length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
      {"a coding before chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n"},
      {"a length past 18 digits", ok + "Content-Length: 1234567890123456789\r\n\r\n"},
      {"a signed length", ok + "Content-Length: +5\r\n\r\n"},
      {"an upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
      {"a connection list", ok + "Connection: keep-alive, Upgrade\r\n\r\n"},
      {"two connection fields", ok + "Connection: close\r\nConnection: close\r\n\r\n"},
      {"proxy-connection", ok + "Proxy-Connection: close\r\n\r\n"},
      {"version 2", "HTTP/2.0 200 OK\r\n\r\n"},
      {"no space after the status", "HTTP/1.1 200\r\n\r\n"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"bare LF", "HTTP/1.1 200 OK\nX-A: b\n\n"},
      {"CR alone in a value", ok + "X-A: b\rc\r\n\r\n"},
      {"NUL in a value", ok + std::string("X-A: b\0c\r\n\r\n", 13)},
      {"space before the colon", ok + "X-A : b\r\n\r\n"},
      {"no name", ok + ": b\r\n\r\n"},
      {"a separator in the name", ok + "X(A): b\r\n\r\n"},
      {"first field folded", ok + " X-A: b\r\n\r\n"},
      {"longer than the limit", ok + "X-A: " + std::string(kLimit, 'a') + "\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Starts with an entry already in the list, because some heads fail only after good fields:
    // with two lengths, the first is fine by itself. Nothing read before the refusal may be left
    // behind.
    http::Headers fields = {{"Kept", "as it was"}};
    EXPECT_FALSE(plain_answer_head(bytes, kLimit, fields));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "Kept");
  }
}

// One head is changed step by step, so each expectation also rests on the values set earlier.
TEST(PlainAnswerHead, framing_head_says_only_what_frames_the_body) {
  AnswerHead head;
  head.version = 10;
  head.status = 304;
  // The reason is empty but the space after the status stays; the parser above refuses a status
  // line without it.
  EXPECT_EQ(framing_head(head), "HTTP/1.0 304 \r\n\r\n");
  head.version = 11;
  head.status = 200;
  head.content_length = 1048576;
  head.keep_alive = false;
  EXPECT_EQ(framing_head(head), "HTTP/1.1 200 \r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n");
  // Cleared before chunked is set, so that the head never holds both framings at once, a
  // combination the parser refuses too.
  head.content_length.reset();
  head.chunked = true;
  head.keep_alive = true;
  EXPECT_EQ(framing_head(head), "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\n\r\n");
  // The Connection field is written where the wish differs from the version's default: 1.1
  // persists by itself and needs no keep-alive, while 1.0 has to say so.
  head.version = 10;
  EXPECT_EQ(framing_head(head), "HTTP/1.0 200 \r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
}

}  // namespace
}  // namespace zelto::upstream
