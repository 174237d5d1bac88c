#pragma once
// Finding and rewriting tasks in the cached board answers. There is no index of tasks: every
// search reads and parses each cached board in full.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/offline_state.hpp"
#include "offline/task_patches.hpp"

namespace zelto {

// The id of the signed-in user as the cached /api/auth/me knows it.
std::optional<std::string> current_user_id(const OfflineState& state);

// Keys of the cached answers that start with `prefix`, in directory order.
std::vector<std::string> cached_meta_keys(const OfflineState& state, std::string_view prefix);
// Keys of the cached board answers (/api/boards/{board}: no query, no tasks or columns below).
std::vector<std::string> cached_board_keys(const OfflineState& state);

// The cached board answer under `key`, or none when it is not cached as JSON or cannot hold an
// item whose "id" is `id`. Boards that plainly do not mention the id are not parsed at all: the
// search for one task touches every cached board, and parsing is most of its cost.
std::optional<nlohmann::json> read_board_mentioning(const OfflineState& state, std::string_view key,
                                                    std::string_view id);

// Runs `patch` on task `id` in every cached board that holds it and in the cached single-task
// answer. The task as patched in the last such board, or none when no board holds it.
std::optional<nlohmann::json> patch_cached_task(const OfflineState& state, std::string_view id,
                                                const TaskPatch& patch);

// Removes the task and its direct subtasks from every cached board.
void delete_cached_task(const OfflineState& state, std::string_view id);

// The title of task `id` in the first cached board that holds it; empty when none does.
std::string task_title(const OfflineState& state, std::string_view id);

}  // namespace zelto
