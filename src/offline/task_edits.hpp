#pragma once
// Task creation and edits applied to the cached boards while the server cannot take them.
// Each gives the answer the server would have given, or none when the cache cannot apply it
// (then the change is not queued).

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "offline/local_answer.hpp"
#include "offline/offline_state.hpp"

namespace zelto {

// Appends the new task to column `column_id` of the first cached board that has the column.
std::optional<LocalAnswer> add_cached_task(const OfflineState& state, std::string_view column_id,
                                           const nlohmann::json& body);
std::optional<LocalAnswer> update_cached_task(const OfflineState& state, std::string_view task_id,
                                              const nlohmann::json& body);
std::optional<LocalAnswer> move_cached_task(const OfflineState& state, std::string_view task_id,
                                            const nlohmann::json& body);

}  // namespace zelto
