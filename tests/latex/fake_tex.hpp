#pragma once
// Stand-ins for the TeX programs: small sh scripts in a directory of their own that record
// each run ("name arguments", one line each) and then do what a test tells them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "latex/bundle.hpp"
#include "latex/compile.hpp"
#include "platform/crypto.hpp"
#include "support/temp_home.hpp"

namespace zelto::testing {

// Sets `stem` to the name of the last argument without its directory and extension, the name
// TeX gives its outputs.
inline constexpr const char* kStemOfMain = R"(for last; do :; done; stem=$(basename "$last"); stem=${stem%.*})";

class FakeTex {
 public:
  explicit FakeTex(std::filesystem::path root) : dir_(root / "fake-tex"), record_(root / "runs.txt") {
    std::filesystem::create_directories(dir_);
  }

  // `name` runs `script` with sh, after recording its run.
  void program(const std::string& name, const std::string& script) const {
    write_text(dir_ / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + record_.string() + "'\n" + script + "\n");
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void clear_runs() const { std::filesystem::remove(record_); }
  const std::filesystem::path& record() const { return record_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Programs are looked up in this directory only.
  latex::TexSetup setup(std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) const {
    auto dir = dir_;
    return {[dir](std::string_view name) { return latex::find_program_in(name, {dir}); }, limit, false};
  }

 private:
  std::filesystem::path dir_, record_;
};

inline latex::BundleFile text_file(std::string path, std::string_view content) {
  return {std::move(path), false, crypto::base64(content)};
}

inline latex::Bundle bundle_of(std::string main, std::vector<latex::BundleFile> files, std::string engine = "pdflatex") {
  return {std::move(main), std::move(engine), std::move(files)};
}

// Waits, at most `limit`, until `done()` holds; for what happens in the background.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Whether any process's command line holds `marker`: how a test sees programs that run in a
// sandbox, whose process ids are not ours.
inline bool any_process_with(const std::string& marker) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "cmdline");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The work directory under `tmp` in which a program has made the file "started"; the only
// place, besides its output, where a sandboxed stand-in can tell the test anything.
inline std::optional<std::filesystem::path> started_work_dir(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::filesystem::exists(it->path() / "started", ec)) return it->path();
  }
  return std::nullopt;
}

}  // namespace zelto::testing
