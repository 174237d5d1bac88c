/*
 * Flips a task's validation in the cached boards and tells whether a task counts as validated. A
 * toggle looks up the current user, builds a patch bound to that id and lets the board cache apply
 * it to the stored task. For a per-person task the patch works out the new list first and derives
 * completion from it, so the two members are written together and agree.
 */
#include "offline/validation.hpp"

#include <algorithm>

#include "offline/board_cache.hpp"
#include "platform/json.hpp"

namespace zelto {
namespace {

using nlohmann::json;

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }
// Not the negation of `is_true`: a value that is no boolean is neither, which lets callers tell an
// explicit false from the rest.
bool is_false(const json& value) { return value.is_boolean() && !value.get<bool>(); }
json array_or_empty(const json& value) { return value.is_array() ? value : json::array(); }

bool is_per_person(const json& task) { return is_true(json_member(task, "is_per_person")); }

bool holds_string(const json& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const json& v) { return v.is_string() && v.get_ref<const std::string&>() == text; });
}

bool holds_equal(const json& list, const json& value) {
  return std::any_of(list.begin(), list.end(), [&](const json& v) { return json_equal(v, value); });
}

// Adds the user's validation, or takes it back when it is there.
json toggled_validations(const json& task, const std::string& user_id) {
  json list = array_or_empty(json_member(task, "validations"));
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const json& v) { return v.is_string() && v.get_ref<const std::string&>() == user_id; });
  if (it != list.end()) {
    list.erase(it);
  } else {
    list.push_back(user_id);
  }
  return list;
}

// Only an explicit false lets a single validation suffice; otherwise each assignee must be in the
// list. With assignees [1, 2], validations [1] leave the task open and [1, 2] complete it.
bool completed_by(const json& task, const json& validations) {
  if (is_false(json_member(task, "require_all_validations"))) return !validations.empty();
  const json assignees = array_or_empty(json_member(task, "assignees"));
  // `all_of` over no assignees would hold even without a validation, so this case asks for at
  // least one.
  if (assignees.empty()) return !validations.empty();
  return std::all_of(assignees.begin(), assignees.end(),
                     [&](const json& person) { return holds_equal(validations, person); });
}

}  // namespace

bool is_validated(const json& task, std::string_view user_id) {
  if (is_per_person(task)) return holds_string(array_or_empty(json_member(task, "validations")), user_id);
  return is_true(json_member(task, "is_completed"));
}

bool is_validated(const OfflineState& state, const json& task) {
  return is_validated(task, current_user_id(state).value_or(std::string()));
}

TaskPatch apply_toggle(std::optional<std::string> user_id) {
  return [user_id = std::move(user_id)](json& task, json&) {
    if (!is_per_person(task)) {
      // Anything but a boolean true turns into true.
      task["is_completed"] = !is_true(json_member(task, "is_completed"));
      return;
    }
    if (!user_id) return;
    json validations = toggled_validations(task, *user_id);
    // Must come before the next line, which moves the list away.
    task["is_completed"] = completed_by(task, validations);
    task["validations"] = std::move(validations);
  };
}

std::optional<LocalAnswer> toggle_cached_validation(const OfflineState& state, std::string_view task_id) {
  auto task = patch_cached_task(state, task_id, apply_toggle(current_user_id(state)));
  if (!task) return std::nullopt;
  return LocalAnswer{200, std::move(*task)};
}

}  // namespace zelto
