/*
 * Wraps three compression libraries behind one streaming call. An object keeps the encoder's state
 * between calls to feed, so the pieces it returns form one stream when joined; a piece may be
 * empty while the library holds data back. The call with `last` drains the encoder and ends the
 * stream, so each stream takes an object of its own.
 */
#include "support/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace zelto::testing {
namespace {

class GzipCompressor final : public Compressor {
 public:
  GzipCompressor() {
    // 15 window bits + 16: a gzip wrapper rather than a zlib one.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
  }
  ~GzipCompressor() override { deflateEnd(&z_); }

  std::string feed(std::string_view input, bool last) override {
    std::string out;
    // zlib declares the input pointer without const, though deflate just reads from it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    int rc;
    // A full buffer means more output may be waiting, so deflate runs again. With `last` the loop
    // also needs Z_STREAM_END: 40000 bytes of output take rounds of 16384, 16384 and 7232.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      // Without `last` the result is not looked at: an empty piece gives Z_BUF_ERROR, which does
      // no harm to the stream.
      rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z_.avail_out);
    } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
    return out;
  }

 private:
  z_stream z_{};
};

class BrotliCompressor final : public Compressor {
 public:
  BrotliCompressor() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::runtime_error("BrotliEncoderCreateInstance failed");
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 5);
  }
  ~BrotliCompressor() override { BrotliEncoderDestroyInstance(state_); }

  std::string feed(std::string_view input, bool last) override {
    std::string out;
    // The encoder moves both input variables forward, so the next round resumes where this one
    // stopped.
    size_t avail_in = input.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    auto op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      uint8_t buffer[16384];
      size_t avail_out = sizeof buffer;
      uint8_t* next_out = buffer;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out,
                                       nullptr))
        throw std::runtime_error("brotli compression failed");
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
      bool more = BrotliEncoderHasMoreOutput(state_);
      // Used-up input is not enough to stop: output may still be pending, and a stream being ended
      // must also report itself finished, or its tail would be lost.
      if (avail_in == 0 && !more && (!last || BrotliEncoderIsFinished(state_))) break;
    }
    return out;
  }

 private:
  BrotliEncoderState* state_;
};

class ZstdCompressor final : public Compressor {
 public:
  ZstdCompressor() : ctx_(ZSTD_createCCtx()) {
    if (!ctx_) throw std::runtime_error("ZSTD_createCCtx failed");
  }
  ~ZstdCompressor() override { ZSTD_freeCCtx(ctx_); }

  std::string feed(std::string_view input, bool last) override {
    std::string out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::string buffer(ZSTD_CStreamOutSize(), '\0');
    for (;;) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      // When ending, the result is the number of bytes still to flush, so 0 means done. When
      // continuing it is a mere hint, and the consumed input decides instead.
      size_t rest = ZSTD_compressStream2(ctx_, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(rest)) throw std::runtime_error(ZSTD_getErrorName(rest));
      out.append(buffer.data(), o.pos);
      if (last ? rest == 0 : in.pos == in.size) break;
    }
    return out;
  }

 private:
  ZSTD_CCtx* ctx_;
};

}  // namespace

// Names are compared exactly, so "GZIP" gives null.
std::unique_ptr<Compressor> Compressor::create(std::string_view encoding) {
  if (encoding == "gzip") return std::make_unique<GzipCompressor>();
  if (encoding == "br") return std::make_unique<BrotliCompressor>();
  if (encoding == "zstd") return std::make_unique<ZstdCompressor>();
  return nullptr;
}

// Here an unknown name throws instead of giving null.
std::string compress(std::string_view encoding, std::string_view input) {
  auto compressor = Compressor::create(encoding);
  if (!compressor) throw std::invalid_argument("unknown encoding");
  return compressor->feed(input, true);
}

}  // namespace zelto::testing
