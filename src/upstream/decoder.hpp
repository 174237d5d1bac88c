#pragma once
// Undoing an answer's Content-Encoding as its body arrives: gzip, deflate, br and zstd, and
// lists of them. Output comes in bounded pieces, so that a small body that inflates to a huge
// one is held back by the reader like any large body.

#include <memory>
#include <string>
#include <string_view>

namespace zelto::upstream {

class Decoder {
 public:
  // None for an encoding this client does not know; "identity" and "" need no decoder
  // either, which `needs_decoding` tells apart.
  static std::unique_ptr<Decoder> create(std::string_view content_encoding);
  static bool needs_decoding(std::string_view content_encoding);
  virtual ~Decoder() = default;

  // Takes the next encoded bytes; they must stay valid until next() has returned "" for them.
  virtual void feed(std::string_view input) = 0;
  // Up to `max` decoded bytes; "" once everything fed so far is decoded. False: corrupt data.
  virtual bool next(std::size_t max, std::string& out) = 0;
  // Whether the encoded stream was complete: a body cut short is not a whole answer.
  virtual bool ended() const = 0;
};

}  // namespace zelto::upstream
