#pragma once
// Gives a test its own HOME and XDG directories in a fresh temporary directory,
// removed again at the end. Nothing a test writes reaches the real home.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zelto::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_dir() const { return root_ / "config"; }  // XDG_CONFIG_HOME
  std::filesystem::path data_dir() const { return root_ / "data"; }      // XDG_DATA_HOME
  std::filesystem::path cache_dir() const { return root_ / "cache"; }    // XDG_CACHE_HOME

  // Sets or (with none) unsets a variable for the rest of the test; restored at the end.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `text` to `path`, creating its directories.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace zelto::testing
