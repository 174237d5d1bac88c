#pragma once
// Streaming gzip, br and zstd encoders, as the fake server compresses its answers.

#include <memory>
#include <string>
#include <string_view>

namespace zelto::testing {

class Compressor {
 public:
  // "gzip", "br" or "zstd"; none for anything else.
  static std::unique_ptr<Compressor> create(std::string_view encoding);
  virtual ~Compressor() = default;
  // Compresses the next piece; `last` ends the stream. Returns what is ready to send.
  virtual std::string feed(std::string_view input, bool last) = 0;
};

// The whole of `input` in one go.
std::string compress(std::string_view encoding, std::string_view input);

}  // namespace zelto::testing
