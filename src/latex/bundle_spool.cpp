/*
 * Takes a JSON body in pieces and keeps its long strings out of memory by writing them to a
 * temporary file without a name. `feed` copies the rest into a reduced text, where a marker of
 * NUL, nonce and segment number stands for each long string. `finish` parses that text and turns
 * markers in main, engine and paths back into strings. File data stays a marker until
 * `write_decoded` decodes its segment, so the calls go feed, finish, write_decoded, and the object
 * must outlive the last of them.
 */
#include "latex/bundle_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/utf8.hpp"

namespace zelto::latex {
namespace {

// Longer strings go to the spool: every file's data but the tiniest; paths seldom.
constexpr std::size_t kLongString = 256;
// The size of one read from the spool, and the amount of decoded output that brings on a write.
constexpr std::size_t kPiece = 64 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

// -1 stands for a character outside the alphabet, "=" included; the padding is handled by the
// caller.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical base64 (padding only at the very end, spare bits zero), fed a character at a
// time; the decoded bytes gather in `out`.
class Base64Stream {
 public:
  // Characters are judged in groups of four. "TWE=" has the values 19, 22 and 4 before its padding
  // and gives the bytes 77 and 97.
  bool take(unsigned char c, std::string& out) {
    if (ended_) return false;  // nothing may follow the padding
    quad_[count_++] = c;
    if (count_ < 4) return true;
    count_ = 0;
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = base64_value(quad_[i]);
    if (v[0] < 0 || v[1] < 0) return false;
    if (quad_[2] == '=') {
      // One byte fills 8 of the 12 bits in two characters, so the low four of the second are
      // spare: "QQ==" passes, "QR==" does not.
      if (quad_[3] != '=' || (v[1] & 0x0f)) return false;
      out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
      ended_ = true;
      return true;
    }
    if (v[2] < 0) return false;
    if (quad_[3] == '=') {
      // Two bytes fill 16 of 18 bits, which leaves the low two of the third character spare.
      if (v[2] & 0x03) return false;
      out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
      out.push_back(static_cast<char>((v[1] & 0x0f) << 4 | v[2] >> 2));
      ended_ = true;
      return true;
    }
    if (v[3] < 0) return false;
    out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
    out.push_back(static_cast<char>((v[1] & 0x0f) << 4 | v[2] >> 2));
    out.push_back(static_cast<char>((v[2] & 0x03) << 6 | v[3]));
    return true;
  }
  // False while a group is unfinished; empty input counts as complete.
  bool complete() const { return count_ == 0; }

 private:
  std::array<unsigned char, 4> quad_{};
  int count_ = 0;
  bool ended_ = false;
};

// write may take fewer bytes than offered, so the rest is offered again, and a call interrupted by
// a signal is repeated.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The spool's bytes of `segment`, a piece at a time.
template <typename F>
std::error_code each_piece(int fd, std::uint64_t offset, std::uint64_t size, F f) {
  std::string piece(kPiece, '\0');
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
    // pread leaves the file offset alone, so reading a segment does not move the place where the
    // spool is next written.
    ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // The file ended before the segment did; without this the loop would never finish.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // A false from `f` ends the reading without an error, so the caller has to remember the reason
    // itself.
    if (!f(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return {};
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// The nonce tells this spool's markers from posted text that merely looks like one. A failure to
// open the file is kept in error_, and feed then refuses from the start.
BundleSpool::BundleSpool() : nonce_(crypto::uuid_v4()) {
  const char* dir = std::getenv("TMPDIR");
  const std::string tmp = dir && *dir ? dir : "/tmp";
  fd_ = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without unnamed files: a named one, gone from the directory at once.
    std::string name = tmp + "/zelto-bundle-XXXXXX";
    // mkostemp writes the final name into the buffer, which the unlink then uses.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  if (fd_ < 0) error_ = last_error();
}

BundleSpool::~BundleSpool() {
  if (fd_ >= 0) ::close(fd_);
}

bool BundleSpool::write_spool(std::string_view bytes) {
  if (auto ec = write_all(fd_, bytes)) {
    error_ = ec;
    return false;
  }
  // Advanced only after a complete write: it is the offset at which the next segment begins.
  spooled_ += bytes.size();
  return true;
}

// Moves a string that has outgrown kLongString to the spool. While it was short a fault in it was
// only remembered in valid_; from here on a fault stops the feed.
bool BundleSpool::spill() {
  if (!valid_) return false;
  spilling_ = true;
  open_ = {spooled_, 0};
  if (!write_spool(current_)) return false;
  open_.size = current_.size();
  // The swap releases the buffer, where clear() would keep its capacity.
  std::string().swap(current_);
  return true;
}

// feed has already copied the opening quote, so only the text or its marker and the closing quote
// are added here.
bool BundleSpool::end_string() {
  at_ = At::outside;
  if (!spilling_) {
    reduced_ += current_;
    reduced_ += '"';
    current_.clear();
    return true;
  }
  spilling_ = false;
  // The quote may arrive while half a surrogate pair or part of a UTF-8 sequence is still open, a
  // fault that no single byte has shown.
  if (!valid_ || hex_left_ || want_low_ || utf8_left_) return false;
  // Written as a JSON escape, which the reader turns into the one NUL byte that segment_of looks
  // for. The number is the index that the push below fills.
  reduced_ += "\\u0000" + nonce_ + ":" + std::to_string(segments_.size()) + "\"";
  segments_.push_back(open_);
  return true;
}

// One byte of a string's raw text; a long string is also checked as JSON text here, since
// the JSON reader never sees it.
bool BundleSpool::take_string_byte(unsigned char byte) {
  // Pending states are tested first, since the same byte means something else inside an escape,
  // after a high surrogate or within a UTF-8 sequence.
  if (hex_left_ > 0) {
    const int digit = hex_digit_value(static_cast<char>(byte));
    if (digit < 0) valid_ = false;
    unit_ = unit_ << 4 | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
    if (--hex_left_ == 0) {
      const bool high = unit_ >= 0xd800 && unit_ <= 0xdbff, low = unit_ >= 0xdc00 && unit_ <= 0xdfff;
      if (want_low_ != low) valid_ = false;
      want_low_ = high;
    }
  } else if (at_ == At::escape) {
    at_ = At::string;
    if (byte == 'u') {
      hex_left_ = 4;
      unit_ = 0;
    } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(byte)) == std::string_view::npos || want_low_) {
      valid_ = false;
    }
  } else if (byte == '\\') {
    at_ = At::escape;
  } else if (want_low_) {
    valid_ = false;
  } else if (utf8_left_ > 0) {
    // The bounds taken from the lead byte hold for the second byte only; later bytes get the full
    // continuation range.
    if (byte < utf8_min_ || byte > utf8_max_) valid_ = false;
    utf8_min_ = 0x80;
    utf8_max_ = 0xbf;
    --utf8_left_;
  } else if (byte < 0x20) {
    valid_ = false;
  } else if (byte >= 0x80) {
    if (const auto lead = utf8_lead(byte)) {
      utf8_left_ = lead->length - 1;
      utf8_min_ = lead->second_min;
      utf8_max_ = lead->second_max;
    } else {
      valid_ = false;
    }
  }
  // valid_ is set anew only when a string opens, so one fault lasts to the end of that string.
  return valid_;
}

// A piece may end anywhere, even inside an escape or a UTF-8 sequence, because the scanning state
// lives in members between calls.
bool BundleSpool::feed(std::string_view piece) {
  if (fd_ < 0) return false;
  std::size_t run = 0;  // bytes of `piece` from `run` on not yet passed on
  // Passes bytes on in runs. Their destination depends on at_ and spilling_, so a run must be
  // flushed before either changes.
  auto flush = [&](std::size_t end) {
    std::string_view bytes = piece.substr(run, end - run);
    run = end;
    if (at_ == At::outside) {
      reduced_ += bytes;
      return true;
    }
    if (!spilling_) {
      current_ += bytes;
      // The length is tested once per run, so current_ can exceed the limit by up to a piece
      // before it is spilled.
      return current_.size() <= kLongString || spill();
    }
    open_.size += bytes.size();
    return write_spool(bytes);
  };
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    if (at_ == At::outside) {
      if (byte != '"') continue;
      // Flushed while still outside, which puts the opening quote into the reduced text.
      if (!flush(i + 1)) return false;
      at_ = At::string;
      valid_ = true;
      hex_left_ = utf8_left_ = 0;
      want_low_ = false;
      utf8_min_ = 0x80;
      utf8_max_ = 0xbf;
      continue;
    }
    if (at_ == At::string && byte == '"' && hex_left_ == 0) {
      // The text goes out without its closing quote. Moving `run` past the quote keeps it from
      // being copied twice, as end_string writes its own.
      if (!flush(i) || (++run, !end_string())) return false;
      continue;
    }
    // A short string that is not JSON text is left to the reader, which refuses it.
    if (!take_string_byte(byte) && spilling_) return false;
  }
  return flush(piece.size());
}

std::optional<BundleSpool::Segment> BundleSpool::segment_of(std::string_view data) const {
  // The NUL is built by count, because a plain "\0" literal would convert to an empty string.
  const std::string prefix = std::string(1, '\0') + nonce_ + ":";
  if (!data.starts_with(prefix)) return std::nullopt;
  std::size_t index = 0;
  for (char c : data.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
    // Tested after every digit, so the number stays below the segment count and cannot overflow.
    if (index >= segments_.size()) return std::nullopt;
  }
  return segments_[index];
}

bool BundleSpool::holds(std::string_view data) const { return segment_of(data).has_value(); }

// A long main, engine or path, back as the text it stands for.
std::optional<std::string> BundleSpool::unescaped(const Segment& segment) const {
  std::string raw;
  if (each_piece(fd_, segment.offset, segment.size, [&](std::string_view piece) {
        raw += piece;
        return true;
      }))
    return std::nullopt;
  // The spooled text is still escaped and has no quotes. As the main of a minimal bundle it goes
  // through the JSON reader, which undoes the escapes.
  auto read = read_bundle(R"({"main":")" + raw + R"(","engine":"","files":[]})");
  if (!read) return std::nullopt;
  return std::move(read->main);
}

// A short string is no marker and stays as it is.
void BundleSpool::resolve(std::string& text) const {
  if (auto segment = segment_of(text)) {
    if (auto back = unescaped(*segment)) text = std::move(*back);
  }
}

std::optional<Bundle> BundleSpool::finish() {
  // Gives nothing after a storage error or when the body ended inside a string.
  if (fd_ < 0 || error_ || at_ != At::outside) return std::nullopt;
  auto bundle = read_bundle(reduced_);
  // The text is released before the long strings are read back. A second call finds it empty and
  // gives nothing.
  std::string().swap(reduced_);
  if (!bundle) return std::nullopt;
  resolve(bundle->main);
  resolve(bundle->engine);
  // The data members keep their markers, so file contents are not loaded here.
  for (auto& file : bundle->files) resolve(file.path);
  return bundle;
}

// Decodes a segment straight to `fd`, undoing JSON escapes on the way. The escape and base64
// states live outside the callback, since a piece can end in the middle of either.
std::error_code BundleSpool::write_decoded(std::string_view data, int fd) const {
  auto segment = segment_of(data);
  if (!segment) return std::make_error_code(std::errc::invalid_argument);
  Base64Stream decoder;
  std::string out;
  bool canonical = true;
  std::error_code written;
  int hex_left = 0;
  unsigned unit = 0;
  bool escape = false;
  auto take = [&](unsigned char c) {
    if (!decoder.take(c, out)) canonical = false;
  };
  std::error_code read = each_piece(fd_, segment->offset, segment->size, [&](std::string_view piece) {
    for (unsigned char c : piece) {
      // JSON escapes of base64's own characters ("\/", "\u0041") stand for them.
      if (hex_left > 0) {
        unit = unit << 4 | static_cast<unsigned>(hex_digit_value(static_cast<char>(c)));
        if (--hex_left == 0) take(unit < 0x80 ? static_cast<unsigned char>(unit) : 0);
      } else if (escape) {
        escape = false;
        if (c == 'u') {
          hex_left = 4;
          unit = 0;
        } else {
          take(c == '/' ? '/' : 0);
        }
      } else if (c == '\\') {
        escape = true;
      } else {
        take(c);
      }
      // Stops the reading without a read error; the flag carries the reason to the check below.
      if (!canonical) return false;
    }
    // A piece of 64 KiB decodes to about 48 KiB, so plain base64 is written at roughly every
    // second piece.
    if (out.size() >= kPiece) {
      written = write_all(fd, out);
      out.clear();
    }
    return !written;
  });
  if (read) return read;
  if (written) return written;
  // Text that is not canonical base64 gives an empty file and no error. Earlier pieces may already
  // be written, hence the truncation.
  if (!canonical || !decoder.complete()) {
    if (::ftruncate(fd, 0) != 0) return last_error();
    return {};
  }
  // Writes what remained below the threshold, nothing for empty data.
  return write_all(fd, out);
}

}  // namespace zelto::latex
