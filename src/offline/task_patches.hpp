#pragma once
// The edits that offline changes make to task objects and to the board answers holding them.
// Pure JSON: the callers read the cached answers, run these, and write the answers back.
//
// Conventions: ids are JSON strings and match byte for byte (a numeric "id" never matches);
// computed positions are floating-point numbers; members nobody here knows stay untouched.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// A task patch may change the task and the copy of the board answer that holds it.
using TaskPatch = std::function<void(nlohmann::json& task, nlohmann::json& board)>;

// The item is an object whose "id" is the JSON string `id`.
bool has_id(const nlohmann::json& item, std::string_view id);
// The "position" of an object item when it is a JSON number.
std::optional<double> numeric_position(const nlohmann::json& item);
// The item is an object whose "id" is a JSON string equal to one of `ids`.
bool in_id_list(const nlohmann::json& item, const std::vector<std::string>& ids);
// Removes every item that is the JSON string `text`.
void remove_string(nlohmann::json& list, std::string_view text);
// Removes every item for which has_id holds.
void remove_by_id(nlohmann::json& list, std::string_view id);
// Stable: items without a numeric position first, then by increasing position.
void sort_by_position(nlohmann::json& list);
// The list without the items whose "id" or "parent_id" is `id` (one level of children only).
nlohmann::json remove_item_and_children(const nlohmann::json& list, std::string_view id);

// Where a task created in `column` goes: after the last one, or before the first with "at_top".
double new_task_position(const nlohmann::json& column, const nlohmann::json& body);
// The task the server would create in column `column_id` of `board` from the request body.
nlohmann::json new_task(std::string_view column_id, const nlohmann::json& body,
                        const nlohmann::json& board, double position, const std::string& time);

// Copies the editable fields of `body` into the task and stamps "updated_at".
TaskPatch apply_update(nlohmann::json body, std::string time);
// Gives the task its new column and position and moves it there in the board copy.
TaskPatch apply_move(std::string column_id, nlohmann::json position, std::string task_id);
// Adds or removes one label (copied from the board's labels) or one assignee id.
// `kind` is "assignees" or, for anything else, labels.
TaskPatch apply_label_or_assignee(std::string kind, std::string item, bool add);

}  // namespace zelto
