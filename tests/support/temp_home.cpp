/*
 * Builds a temporary directory tree and points HOME and the XDG variables into it for the object's
 * lifetime. Changes to the environment made through set_env() leave the earlier value in saved_,
 * from which the destructor restores it before deleting the tree.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelto::testing {

TempHome::TempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelto-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(home());
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", config_dir().string());
  set_env("XDG_DATA_HOME", data_dir().string());
  set_env("XDG_CACHE_HOME", cache_dir().string());
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ec;
  // Lets remove_all() delete entries of a root that a test has made read-only. The error code
  // keeps the destructor from throwing.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  // The first change alone saves the old value: HOME going "/a", "/b", "/c" returns to "/a".
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace zelto::testing
