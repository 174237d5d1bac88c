#pragma once
// A cache root of its own (under a temporary HOME) holding the answers a test puts there.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "offline/cache_store.hpp"
#include "offline/offline_state.hpp"
#include "support/temp_home.hpp"

namespace zelto::testing {

class CachedAnswers : public ::testing::Test {
 protected:
  CachedAnswers() { open_offline_store(state, Url::parse("https://zelto.example")); }

  void put(const std::string& key, const nlohmann::json& value) { write_cached_json(state, key, value); }
  void put_text(const std::string& key, const std::string& text) {
    write_cached(state, key, "application/json", text);
  }
  std::optional<nlohmann::json> get(const std::string& key) const { return read_cached_json(state, key); }
  // The cached answer as stored on disk.
  std::string stored(const std::string& key) const {
    auto hit = read_cached(state, key);
    return hit ? hit->body : std::string();
  }
  void sign_in(const std::string& user_id) { put("/api/auth/me", {{"user", {{"id", user_id}}}}); }

  // The .meta record carries the time of storing: it changes whenever the answer is rewritten.
  std::string meta(const std::string& key) const { return read_text(cache_paths(state, key)->meta); }
  std::size_t file_count() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(http_dir())) ++n;
    return n;
  }
  std::filesystem::path http_dir() const { return cache_paths(state, "x")->body.parent_path(); }

  TempHome home;
  OfflineState state;
};

// A board answer with columns of tasks (each task given as {"id", "position", …}).
// The lists are initializer lists, not json: a json braced from one json is an array of it for
// g++ and a copy of it for clang.
inline nlohmann::json array_of(std::initializer_list<nlohmann::json> items) {
  auto array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}
inline nlohmann::json board(std::initializer_list<nlohmann::json> columns,
                            nlohmann::json labels = nlohmann::json::array()) {
  return {{"id", "b1"}, {"columns", array_of(columns)}, {"labels", std::move(labels)}};
}
inline nlohmann::json column(const std::string& id, nlohmann::json tasks) {
  return {{"id", id}, {"tasks", std::move(tasks)}};
}
inline nlohmann::json column(const std::string& id, std::initializer_list<nlohmann::json> tasks) {
  return column(id, array_of(tasks));
}

}  // namespace zelto::testing
