#pragma once
// The head of an answer as nearly every server sends it, read in one pass over bytes that hold
// all of it, in about half the instructions of the general parser (Beast's). It takes only the
// plain form, which it reads exactly as the general parser does; a head with anything else (a
// folded line, a transfer coding but "chunked" alone, two lengths, an upgrade, a version but
// 1.0 and 1.1, bytes where none may stand) is left to that parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace zelto::upstream {

struct AnswerHead {
  unsigned version = 11;  // 10 or 11
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::optional<bool> keep_alive;  // what a Connection field says
  std::size_t size = 0;            // the head's bytes, with its empty line
};

// The head at the start of `bytes`, its fields appended to `headers`, when all of it is there
// within `limit` bytes and it is plain; otherwise none, and `headers` as it was.
std::optional<AnswerHead> plain_answer_head(std::string_view bytes, std::size_t limit, http::Headers& headers);

// A head that frames a body as `head` does, with no other field: the general parser reads it
// and then the body that follows the real head.
std::string framing_head(const AnswerHead& head);

}  // namespace zelto::upstream
