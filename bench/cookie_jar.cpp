// What the gateway pays per forwarded request for its cookies, and per saved session.
#include <benchmark/benchmark.h>

#include "config/cookie_jar.hpp"
#include "config/session_store.hpp"

namespace {

using zelto::CookieJar;

// Mixes the cookie shapes by index: of five, c0 and c3 carry a Domain, c1 and c3 a Path, and c2
// and c4 neither. The names are distinct, so no cookie replaces another.
void fill(CookieJar& jar, int count) {
  for (int i = 0; i < count; ++i) {
    std::string domain = i % 3 == 0 ? "; Domain=example.org" : "";
    std::string path = i % 2 ? "; Path=/api" : "";
    jar.store("https://tasks.example.org/", {"c" + std::to_string(i) + "=" + std::string(40, 'v') + domain + path +
                                             "; Secure; HttpOnly; SameSite=Lax; Max-Age=86400"});
  }
}

void cookie_header_for(benchmark::State& state) {
  CookieJar jar;
  fill(jar, static_cast<int>(state.range(0)));
  // The path lies under /api, so by the cookie matching rules the cookies with Path=/api apply as
  // well as the others.
  for (auto _ : state) benchmark::DoNotOptimize(jar.cookie_header_for("https://tasks.example.org/api/boards/7"));
}
BENCHMARK(cookie_header_for)->Arg(5)->Arg(50);

void store_one_set_cookie(benchmark::State& state) {
  CookieJar jar;
  fill(jar, static_cast<int>(state.range(0)));
  std::vector<std::string> values{
      "session=" + std::string(64, 'a') + "; Path=/; HttpOnly; Secure; SameSite=Lax; Expires=Wed, 21 Oct 2037 07:28:00 GMT"};
  // Name, domain and path stay the same, so by the cookie rules later passes replace the entry and
  // the jar keeps its size.
  for (auto _ : state) jar.store("https://tasks.example.org/api/auth/login", values);
}
BENCHMARK(store_one_set_cookie)->Arg(5)->Arg(50);

void session_text_of(benchmark::State& state) {
  CookieJar jar;
  fill(jar, static_cast<int>(state.range(0)));
  // Taken before the loop, so that only the making of the text is timed.
  auto cookies = jar.cookies();
  for (auto _ : state) benchmark::DoNotOptimize(zelto::session_text(cookies));
}
BENCHMARK(session_text_of)->Arg(5)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
