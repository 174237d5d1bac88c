// What a large LaTeX bundle costs before TeX starts: reading the posted JSON into a bundle and
// decoding one file's base64. A 32 MiB figure in a bundle of 40 small files.

#include <benchmark/benchmark.h>

#include <string>

#include "latex/bundle.hpp"
#include "platform/crypto.hpp"

namespace {

constexpr std::size_t kFigureBytes = 32u << 20;

const std::string& figure_base64() {
  static const std::string text = [] {
    std::string bytes(kFigureBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    return zelto::crypto::base64(bytes);
  }();
  return text;
}

std::string bundle_body() {
  std::string body = R"({"main":"paper.tex","engine":"pdflatex","files":[)";
  for (int i = 0; i < 40; ++i) {
    body += R"({"path":"sections/s)" + std::to_string(i) + R"(.tex","data":")" +
            zelto::crypto::base64(std::string(4096, 'x')) + R"("},)";
  }
  body += R"({"path":"figs/big.png","data":")" + figure_base64() + R"("}]})";
  return body;
}

void BM_read_bundle(benchmark::State& state) {
  const std::string body = bundle_body();
  for (auto _ : state) benchmark::DoNotOptimize(zelto::latex::read_bundle(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_read_bundle)->Unit(benchmark::kMillisecond);

void BM_decode_base64(benchmark::State& state) {
  const std::string& text = figure_base64();
  for (auto _ : state) benchmark::DoNotOptimize(zelto::crypto::base64_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_decode_base64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
