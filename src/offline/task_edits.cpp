/*
 * Turns offline task requests into edits of the cached boards and wraps the resulting task in a
 * status 200 answer. Creation searches the cached boards here and writes the changed one back
 * itself. Updates and moves only build a patch and pass it to patch_cached_task, whose empty
 * result becomes "no answer".
 */
#include "offline/task_edits.hpp"

#include "offline/board_cache.hpp"
#include "offline/cache_store.hpp"
#include "offline/task_patches.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace zelto {
namespace {

using nlohmann::json;

// The type check comes first because the non-const board["columns"] would insert a null member
// into an object that lacks it. The pointer leads into `board`, so changes made through it are
// saved with the board.
json* find_column(json& board, std::string_view column_id) {
  if (!json_member(board, "columns").is_array()) return nullptr;
  for (auto& column : board["columns"]) {
    if (has_id(column, column_id)) return &column;
  }
  return nullptr;
}

}  // namespace

std::optional<LocalAnswer> add_cached_task(const OfflineState& state, std::string_view column_id,
                                           const json& body) {
  if (!json_member(body, "id").is_string()) return std::nullopt;
  for (const auto& key : cached_board_keys(state)) {
    auto board = read_board_mentioning(state, key, column_id);
    if (!board) continue;
    json* column = find_column(*board, column_id);
    // A board that was read need not have the column, so the search goes on with the next key.
    if (!column) continue;
    const double position = new_task_position(*column, body);
    json task = new_task(column_id, body, *board, position, now_rfc3339());
    // push_back would throw on a "tasks" member that is neither null nor an array. Stopping here
    // leaves the cache unwritten and tries no further board.
    if (!json_member(*column, "tasks").is_array()) return std::nullopt;
    (*column)["tasks"].push_back(task);
    write_cached_json(state, key, *board);
    return LocalAnswer{200, std::move(task)};
  }
  return std::nullopt;
}

std::optional<LocalAnswer> update_cached_task(const OfflineState& state, std::string_view task_id,
                                              const json& body) {
  auto task = patch_cached_task(state, task_id, apply_update(body, now_rfc3339()));
  if (!task) return std::nullopt;
  return LocalAnswer{200, std::move(*task)};
}

std::optional<LocalAnswer> move_cached_task(const OfflineState& state, std::string_view task_id,
                                            const json& body) {
  // The target column must be a string, while "position" is handed on unchecked and stored as it
  // came.
  const json& column_id = json_member(body, "column_id");
  if (!column_id.is_string()) return std::nullopt;
  auto task = patch_cached_task(
      state, task_id,
      apply_move(column_id.get<std::string>(), json_member(body, "position"), std::string(task_id)));
  if (!task) return std::nullopt;
  return LocalAnswer{200, std::move(*task)};
}

}  // namespace zelto
