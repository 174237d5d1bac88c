#pragma once
// What the fuzz targets share: a private home for the parsers that read and write files, and
// a quiet log, so that a run measures the parsers and not the terminal.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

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

// A check of the fuzz target itself: a broken invariant is a finding like a crash.
#define ZELTO_FUZZ_CHECK(condition)                                          \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

}  // namespace zelto::fuzz
