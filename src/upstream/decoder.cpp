/*
 * Decodes compressed bodies piece by piece through three libraries behind one interface. create()
 * reads the header into a list of codings, builds a decoder for each in reverse order and, for
 * more than one, joins them in a Chain. The caller feeds a piece and calls next() until it gives
 * an empty string, then feeds another. Decoders keep pointers into the fed bytes, not copies, and
 * once data proves corrupt next() keeps returning false.
 */
#include "upstream/decoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

#include "platform/ascii.hpp"

namespace zelto::upstream {
namespace {

// Moves through its input by zlib's own next_in and avail_in, which each inflate call advances, so
// a piece can be drained over several next() calls.
class Zlib final : public Decoder {
 public:
  // gzip, or deflate: zlib-wrapped as the standard says, raw as some servers send it.
  explicit Zlib(bool gzip) : gzip_(gzip) { init(gzip ? 15 + 16 : 15); }
  ~Zlib() override { inflateEnd(&z_); }

  void feed(std::string_view input) override {
    // zlib's field is not const by default, but inflate only reads from it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
  }

  bool next(std::size_t max, std::string& out) override {
    out.clear();
    if (broken_) return false;
    // A full output buffer may hide more output even when the input is used up.
    if (ended_ || (z_.avail_in == 0 && !flushing_)) return true;
    out.resize(max);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(max);
    // Kept because inflate moves next_in even when it then fails.
    auto* start = z_.next_in;
    int rc = inflate(&z_, Z_NO_FLUSH);
    // Only while no output was made: an error after that is real corruption, not a missing
    // wrapper.
    if (rc == Z_DATA_ERROR && !gzip_ && !raw_ && z_.total_out == 0) {
      // Not zlib-wrapped: start again as raw deflate from the same first byte.
      auto avail = z_.avail_in + static_cast<uInt>(z_.next_in - start);
      inflateEnd(&z_);
      init(-15);
      raw_ = true;
      z_.next_in = start;
      z_.avail_in = avail;
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(max);
      rc = inflate(&z_, Z_NO_FLUSH);
    }
    // Shrinks to what was written: with max 100 and 30 bytes of room left, 70 remain.
    out.resize(max - z_.avail_out);
    flushing_ = z_.avail_out == 0;
    if (rc == Z_STREAM_END) ended_ = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) broken_ = true;
    return !broken_;
  }

  bool ended() const override { return ended_; }

 private:
  void init(int window_bits) {
    // Clearing the struct also resets total_out and leaves the allocators null, which makes zlib
    // use its own.
    z_ = {};
    inflateInit2(&z_, window_bits);
  }

  z_stream z_{};
  bool gzip_, raw_ = false, ended_ = false, broken_ = false, flushing_ = false;
};

class Brotli final : public Decoder {
 public:
  Brotli() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~Brotli() override { BrotliDecoderDestroyInstance(state_); }

  void feed(std::string_view input) override {
    in_ = reinterpret_cast<const std::uint8_t*>(input.data());
    avail_ = input.size();
  }

  bool next(std::size_t max, std::string& out) override {
    out.clear();
    if (!state_ || broken_) return false;
    // Brotli can tell by itself whether output is still held back, so no flag is kept for it as in
    // the other two.
    if (ended_ || (avail_ == 0 && !BrotliDecoderHasMoreOutput(state_))) return true;
    out.resize(max);
    auto* to = reinterpret_cast<std::uint8_t*>(out.data());
    std::size_t room = max;
    // Advances in_ and to, and lowers avail_ and room, so what is not used now is taken by the
    // next call.
    auto rc = BrotliDecoderDecompressStream(state_, &avail_, &in_, &room, &to, nullptr);
    out.resize(max - room);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
    else if (rc == BROTLI_DECODER_RESULT_ERROR) broken_ = true;
    return !broken_;
  }

  bool ended() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  const std::uint8_t* in_ = nullptr;
  std::size_t avail_ = 0;
  bool ended_ = false, broken_ = false;
};

class Zstd final : public Decoder {
 public:
  Zstd() : ctx_(ZSTD_createDStream()) {}
  ~Zstd() override { ZSTD_freeDStream(ctx_); }

  // The 0 is the read position, which the library advances up to the size.
  void feed(std::string_view input) override { in_ = {input.data(), input.size(), 0}; }

  bool next(std::size_t max, std::string& out) override {
    out.clear();
    if (!ctx_ || broken_) return false;
    // A full output buffer may hide more output even when the input is used up.
    if (in_.pos == in_.size && !flushing_) return true;
    out.resize(max);
    ZSTD_outBuffer to{out.data(), max, 0};
    std::size_t rc = ZSTD_decompressStream(ctx_, &to, &in_);
    out.resize(to.pos);
    if (ZSTD_isError(rc)) {
      broken_ = true;
      return false;
    }
    frame_done_ = rc == 0;  // another frame may follow
    flushing_ = to.pos == max;
    return true;
  }

  bool ended() const override { return frame_done_; }

 private:
  ZSTD_DStream* ctx_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_done_ = false, flushing_ = false, broken_ = false;
};

// "gzip, br": br was applied last, so it is undone first.
class Chain final : public Decoder {
 public:
  explicit Chain(std::vector<std::unique_ptr<Decoder>> stages)
      : stages_(std::move(stages)), between_(stages_.size() - 1) {}

  void feed(std::string_view input) override { stages_.front()->feed(input); }

  bool next(std::size_t max, std::string& out) override {
    return pull(stages_.size() - 1, max, out);
  }

  bool ended() const override { return stages_.back()->ended(); }

 private:
  // The next output of stage `i`, fed from stage i-1 as it runs dry.
  bool pull(std::size_t i, std::size_t max, std::string& out) {
    for (;;) {
      // The stage is drained before its input is replaced: it still points into between_[i - 1],
      // which the pull below overwrites.
      if (!stages_[i]->next(max, out)) return false;
      if (!out.empty() || i == 0) return true;
      if (!pull(i - 1, max, between_[i - 1])) return false;
      // The earlier stages have nothing left either, so the empty `out` tells the caller to feed
      // more.
      if (between_[i - 1].empty()) return true;
      stages_[i]->feed(between_[i - 1]);
    }
  }

  // Must be declared before between_, whose size is taken from it after the constructor's argument
  // was moved away.
  std::vector<std::unique_ptr<Decoder>> stages_;
  std::vector<std::string> between_;
};

std::unique_ptr<Decoder> one(std::string_view coding) {
  if (iequals_ascii(coding, "gzip") || iequals_ascii(coding, "x-gzip")) return std::make_unique<Zlib>(true);
  if (iequals_ascii(coding, "deflate")) return std::make_unique<Zlib>(false);
  if (iequals_ascii(coding, "br")) return std::make_unique<Brotli>();
  if (iequals_ascii(coding, "zstd")) return std::make_unique<Zstd>();
  return nullptr;
}

// The codings of the header in the order they were applied, "identity" left out.
std::vector<std::string_view> codings(std::string_view header) {
  std::vector<std::string_view> list;
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = trim_blanks(header.substr(0, comma));
    if (!item.empty() && !iequals_ascii(item, "identity")) list.push_back(item);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace

bool Decoder::needs_decoding(std::string_view content_encoding) { return !codings(content_encoding).empty(); }

std::unique_ptr<Decoder> Decoder::create(std::string_view content_encoding) {
  auto list = codings(content_encoding);
  std::vector<std::unique_ptr<Decoder>> stages;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto stage = one(*it);
    // One unknown coding fails the whole list, as the layers beneath it could not be reached.
    if (!stage) return nullptr;
    stages.push_back(std::move(stage));
  }
  if (stages.empty()) return nullptr;
  // A single coding needs no Chain, which takes at least one stage to size its buffers.
  if (stages.size() == 1) return std::move(stages.front());
  return std::make_unique<Chain>(std::move(stages));
}

}  // namespace zelto::upstream
