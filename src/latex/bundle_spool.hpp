#pragma once
// A posted bundle taken in piece by piece as it arrives, so that a body of hundreds of
// megabytes never sits in memory whole: every long JSON string (a file's data) goes to an
// unnamed temporary file as it comes, and stands in the JSON that is read as a bundle as a
// short reference. The files' data is then decoded from there straight into the work
// directory. The reading rules are read_bundle's: the JSON left in memory is read by it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "latex/bundle.hpp"

namespace zelto::latex {

class BundleSpool {
 public:
  BundleSpool();  // the temporary file in TMPDIR; removed by the system when closed
  ~BundleSpool();
  BundleSpool(const BundleSpool&) = delete;
  BundleSpool& operator=(const BundleSpool&) = delete;

  // False once the body can no longer be a bundle (a long string that is not JSON text), or
  // the temporary file failed (see error()).
  bool feed(std::string_view piece);
  // The bundle, its long `main`, `engine` and paths back in memory, each long `data` still a
  // reference into the spool; none when the body is not a bundle (or error() is set).
  std::optional<Bundle> finish();
  const std::error_code& error() const { return error_; }

  // Whether `data` refers into this spool.
  bool holds(std::string_view data) const;
  // Decodes the base64 that `data` refers to into `fd`; text that is not canonical base64
  // leaves the file empty. The error of a write that failed.
  std::error_code write_decoded(std::string_view data, int fd) const;

 private:
  struct Segment {
    std::uint64_t offset, size;
  };
  enum class At { outside, string, escape };
  bool take_string_byte(unsigned char byte);
  bool spill();
  bool end_string();
  bool write_spool(std::string_view bytes);
  std::optional<Segment> segment_of(std::string_view data) const;
  std::optional<std::string> unescaped(const Segment& segment) const;
  void resolve(std::string& text) const;

  int fd_ = -1;
  std::error_code error_;
  std::string nonce_;
  std::string reduced_;  // the body with every long string replaced by its reference
  std::vector<Segment> segments_;
  std::uint64_t spooled_ = 0;
  At at_ = At::outside;
  std::string current_;  // the string being read, while it is short
  bool spilling_ = false;
  Segment open_{};
  // The JSON text check of a long string: escapes, surrogate pairs, UTF-8.
  int hex_left_ = 0;  // hex digits still due after \u
  std::uint32_t unit_ = 0;
  bool want_low_ = false;  // a high surrogate waits for its low half
  int utf8_left_ = 0;
  unsigned char utf8_min_ = 0x80, utf8_max_ = 0xbf;  // the next continuation byte's range
  bool valid_ = true;
};

}  // namespace zelto::latex
