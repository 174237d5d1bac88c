#include "offline/board_cache.hpp"

#include <algorithm>
#include <charconv>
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
  state.writes->flush();  // the listing reads the files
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

bool is_plain_id_char(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Some "\uXXXX" escape of the text may stand for a character of an id (an unreadable one may).
bool escapes_spell_id_chars(std::string_view text) {
  for (auto pos = text.find("\\u"); pos != std::string_view::npos; pos = text.find("\\u", pos + 2)) {
    unsigned code = 0;
    const auto hex = text.substr(pos + 2, 4);
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
    if (ec != std::errc() || end != hex.data() + 4 || is_plain_id_char(code)) return true;
  }
  return false;
}

// Whether a JSON text may hold the string `id`. A writer may spell any character as a \u escape
// and "/" as "\/"; the other escapes stand for characters that no plain id holds. So for an id
// of letters, digits and "-_.~", a text whose \u escapes spell none of those holds the id's
// string only where it holds its bytes. Otherwise the text has to be parsed to tell.
bool may_hold_string(std::string_view text, std::string_view id) {
  const bool plain_id =
      !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return is_plain_id_char(c); });
  if (!plain_id || escapes_spell_id_chars(text)) return true;
  return text.find(id) != std::string_view::npos;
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

std::optional<json> read_board_mentioning(const OfflineState& state, std::string_view key, std::string_view id) {
  auto hit = read_cached(state, key);
  if (!hit || hit->content_type.find("json") == std::string::npos) return std::nullopt;
  if (!may_hold_string(hit->body, id)) return std::nullopt;
  auto value = json::parse(hit->body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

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
    auto answer = read_board_mentioning(state, key, id);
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
    auto board = read_board_mentioning(state, key, id);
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
    auto board = read_board_mentioning(state, key, id);
    if (!board) continue;
    if (auto slot = find_task(*board, id)) {
      const json& title = json_member(task_at(*board, *slot), "title");
      return title.is_string() ? title.get<std::string>() : std::string();
    }
  }
  return {};
}

}  // namespace zelto
