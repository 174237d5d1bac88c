#pragma once
// When a task counts as done. An ordinary task is done for everybody at once; a per-person task
// collects one validation per person and is completed by a rule over its assignees.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "offline/local_answer.hpp"
#include "offline/offline_state.hpp"
#include "offline/task_patches.hpp"

namespace zelto {

// Whether `task` counts as validated for the user `user_id` (empty when nobody is signed in):
// per-person tasks look for the user among "validations", others at "is_completed".
bool is_validated(const nlohmann::json& task, std::string_view user_id);

// The same for the user signed in as the cache knows it (the replay loop compares the server's
// task with the state the user wanted).
bool is_validated(const OfflineState& state, const nlohmann::json& task);

// The task patch of a toggle by `user_id`; it changes the task only, never the board.
// A per-person task is left alone when no user is known.
TaskPatch apply_toggle(std::optional<std::string> user_id);

// Toggles task `task_id` in the cached boards for the signed-in user; none when no cached board
// holds the task.
std::optional<LocalAnswer> toggle_cached_validation(const OfflineState& state, std::string_view task_id);

}  // namespace zelto
