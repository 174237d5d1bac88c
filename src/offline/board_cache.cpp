#include "offline/board_cache.hpp"

#include <algorithm>
#include <filesystem>

#include "offline/cache_store.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace zelto {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

constexpr std::string_view kBoardsPrefix = "/api/boards/";
constexpr std::string_view kCurrentUserKey = "/api/auth/me";

std::optional<fs::path> answers_dir(const OfflineState& state) {
  auto dir = state.dir.lock();
  if (!*dir) return std::nullopt;
  return **dir / "http";
}

// /api/boards/7 is a board; /api/boards/7?view=x, /api/boards/tasks and /api/boards/7/columns
// are not.
bool is_board_key(std::string_view key) {
  return std::count(key.begin(), key.end(), '/') == 3 && key.find('?') == std::string_view::npos &&
         key.find("/tasks") == std::string_view::npos && key.find("/columns") == std::string_view::npos;
}

std::optional<std::string> key_of_meta(const fs::path& path, std::string_view prefix) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  auto meta = json::parse(*text, nullptr, false);
  const json& key = json_member(meta, "key");
  if (!key.is_string() || !key.get_ref<const std::string&>().starts_with(prefix)) return std::nullopt;
  return key.get<std::string>();
}

// Where the first task with `id` sits in a board answer: its column and its index there.
struct TaskSlot {
  std::size_t column = 0;
  std::size_t task = 0;
};

std::optional<TaskSlot> find_task(const json& board, std::string_view id) {
  const json& columns = json_member(board, "columns");
  if (!columns.is_array()) return std::nullopt;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const json& tasks = json_member(columns[c], "tasks");
    if (!tasks.is_array()) continue;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      if (has_id(tasks[t], id)) return TaskSlot{c, t};
    }
  }
  return std::nullopt;
}

json& task_at(json& board, TaskSlot slot) { return board["columns"][slot.column]["tasks"][slot.task]; }

// Runs the patch on the task of one board answer; the board to write back is the answer
// itself, or the patch's copy of the board when the patch rearranged it.
json patch_board(json& answer, TaskSlot slot, std::string_view id, const TaskPatch& patch, json& task) {
  const json snapshot = answer;
  task = std::move(task_at(answer, slot));
  json board = snapshot;
  patch(task, board);
  if (json_equal(board, snapshot)) {
    task_at(answer, slot) = task;
    return std::move(answer);
  }
  if (auto moved = find_task(board, id)) task_at(board, *moved) = task;
  return board;
}

void patch_single_task_answer(const OfflineState& state, std::string_view id, const json& task) {
  const std::string key = std::string(kBoardsPrefix) + "tasks/" + std::string(id);
  auto answer = read_cached_json(state, key);
  if (!answer || !answer->is_object()) return;
  (*answer)["task"] = task;
  write_cached_json(state, key, *answer);
}

}  // namespace

std::optional<std::string> current_user_id(const OfflineState& state) {
  auto me = read_cached_json(state, kCurrentUserKey);
  if (!me) return std::nullopt;
  const json& id = json_member(json_member(*me, "user"), "id");
  if (!id.is_string()) return std::nullopt;
  return id.get<std::string>();
}

std::vector<std::string> cached_meta_keys(const OfflineState& state, std::string_view prefix) {
  std::vector<std::string> keys;
  auto dir = answers_dir(state);
  if (!dir) return keys;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".meta") continue;
    if (auto key = key_of_meta(it->path(), prefix)) keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<std::string> cached_board_keys(const OfflineState& state) {
  auto keys = cached_meta_keys(state, kBoardsPrefix);
  std::erase_if(keys, [](const std::string& key) { return !is_board_key(key); });
  return keys;
}

std::optional<json> patch_cached_task(const OfflineState& state, std::string_view id, const TaskPatch& patch) {
  std::optional<json> result;
  for (const auto& key : cached_board_keys(state)) {
    auto answer = read_cached_json(state, key);
    if (!answer) continue;
    auto slot = find_task(*answer, id);
    if (!slot) continue;
    json task;
    write_cached_json(state, key, patch_board(*answer, *slot, id, patch, task));
    result = std::move(task);
  }
  if (result) patch_single_task_answer(state, id, *result);
  return result;
}

void delete_cached_task(const OfflineState& state, std::string_view id) {
  for (const auto& key : cached_board_keys(state)) {
    auto board = read_cached_json(state, key);
    if (!board || !json_member(*board, "columns").is_array()) continue;
    bool changed = false;
    for (auto& column : (*board)["columns"]) {
      if (!json_member(column, "tasks").is_array()) continue;
      json kept = remove_item_and_children(column["tasks"], id);
      if (kept.size() < column["tasks"].size()) {
        column["tasks"] = std::move(kept);
        changed = true;
      }
    }
    if (changed) write_cached_json(state, key, *board);
  }
}

std::string task_title(const OfflineState& state, std::string_view id) {
  for (const auto& key : cached_board_keys(state)) {
    auto board = read_cached_json(state, key);
    if (!board) continue;
    if (auto slot = find_task(*board, id)) {
      const json& title = json_member(task_at(*board, *slot), "title");
      return title.is_string() ? title.get<std::string>() : std::string();
    }
  }
  return {};
}

}  // namespace zelto
