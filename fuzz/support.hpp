#pragma once
// What the fuzz targets share: a private home for the parsers that read and write files, and
// a quiet log, so that a run measures the parsers and not the terminal; and the offline store
// the cache's targets write into.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "offline/cache_store.hpp"
#include "offline/offline_state.hpp"
#include "platform/url.hpp"

namespace zelto::fuzz {

// HOME and the XDG directories under a fresh temporary directory, for the whole run.
inline std::filesystem::path private_home() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelto-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("ZELTO_LOG", "off", 1);
  return root;
}

// The offline store of one server under the private home, opened at the first call and kept
// for the whole run.
inline OfflineState& private_offline_store() {
  static OfflineState* state = [] {
    private_home();
    auto* opened = new OfflineState;
    open_offline_store(*opened, Url::parse("https://tasks.example.org"));
    return opened;
  }();
  return *state;
}

// A check of the fuzz target itself: a broken invariant is a finding like a crash.
#define ZELTO_FUZZ_CHECK(condition)                                          \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

}  // namespace zelto::fuzz
