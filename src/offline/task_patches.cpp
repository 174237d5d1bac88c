/*
 * Holds the JSON rules for creating, changing, moving and ordering tasks, without any cache
 * access. The helpers check types before they touch a value, since cached answers and request
 * bodies may have members of an unexpected type. The patch makers don't edit anything themselves:
 * they return a closure owning its arguments, which the caller later runs on a task and the board
 * that goes with it.
 */
#include "offline/task_patches.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "platform/json.hpp"

namespace zelto {
namespace {

using nlohmann::json;

constexpr double kPositionGap = 65536.0;     // between neighbours, and the first task's place
constexpr double kTopPositionCap = 131072.0;  // a task put on top never goes below half of it
constexpr double kBeforeFirstFactor = 0.5;

// Only a JSON boolean counts: 1 and "true" are both false here.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// Needed before a loop because iterating a JSON scalar visits the scalar itself, and iterating an
// object visits its values. Returns a copy, so changing the result leaves the source alone.
json array_or_empty(const json& value) { return value.is_array() ? value : json::array(); }

json bool_or(const json& value, bool fallback) { return value.is_boolean() ? value : json(fallback); }

// The server keeps priorities as signed 64-bit integers; anything else becomes 0.
json priority_from(const json& value) {
  // Must be tested first, since is_number_integer also holds for unsigned values.
  // 9223372036854775807 is kept, 9223372036854775808 becomes 0, and so does a float such as 2.0.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? value
               : json(0);
  }
  return value.is_number_integer() ? value : json(0);
}

std::vector<std::string> wanted_label_ids(const json& body) {
  std::vector<std::string> ids;
  for (const auto& item : array_or_empty(json_member(body, "labels"))) {
    if (item.is_string()) ids.push_back(item.get<std::string>());
  }
  return ids;
}

// Walks the board's labels rather than the requested ids, so the result has whole label objects in
// board order. Requesting ["b", "a", "x"] on a board with a, b and c gives a, b; unknown ids drop
// out.
json board_labels_for(const json& board, const json& body) {
  const auto wanted = wanted_label_ids(body);
  json labels = json::array();
  for (const auto& label : array_or_empty(json_member(board, "labels"))) {
    if (in_id_list(label, wanted)) labels.push_back(label);
  }
  return labels;
}

// Takes the first task with `id` out of every column of the board.
bool remove_task_from_columns(json& board, std::string_view id) {
  // The search continues after a hit, so a task listed in several columns leaves all of them. The
  // result tells the caller whether the board held the task.
  bool removed = false;
  if (!board.is_object() || !json_member(board, "columns").is_array()) return false;
  for (auto& column : board["columns"]) {
    if (!column.is_object() || !json_member(column, "tasks").is_array()) continue;
    auto& tasks = column["tasks"];
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const json& t) { return has_id(t, id); });
    if (it != tasks.end()) {
      tasks.erase(it);
      removed = true;
    }
  }
  return removed;
}

// Expects "columns" to be an array, which a true result from remove_task_from_columns guarantees.
void append_to_column(json& board, std::string_view column_id, const json& task) {
  for (auto& column : board["columns"]) {
    if (!has_id(column, column_id)) continue;
    if (json_member(column, "tasks").is_array()) {
      column["tasks"].push_back(task);
      // The sort is stable and the task was appended last, so it lands behind tasks with an equal
      // position.
      sort_by_position(column["tasks"]);
    }
    return;
  }
}

}  // namespace

bool has_id(const json& item, std::string_view id) {
  const json& value = json_member(item, "id");
  // The type test guards get_ref, which throws when the value is not a string.
  return value.is_string() && value.get_ref<const std::string&>() == id;
}

std::optional<double> numeric_position(const json& item) {
  const json& value = json_member(item, "position");
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

bool in_id_list(const json& item, const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return has_id(item, id); });
}

void remove_string(json& list, std::string_view text) {
  if (!list.is_array()) return;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const json& v) { return v.is_string() && v.get_ref<const std::string&>() == text; }),
             list.end());
}

void remove_by_id(json& list, std::string_view id) {
  if (!list.is_array()) return;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const json& v) { return has_id(v, id); }), list.end());
}

// Positions 5, none, 2 become none, 2, 5. Two items without a position compare as equal, which
// std::stable_sort needs for a consistent order.
void sort_by_position(json& list) {
  if (!list.is_array()) return;
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    const auto pa = numeric_position(a);
    const auto pb = numeric_position(b);
    if (!pb) return false;
    return !pa || *pa < *pb;
  });
}

// Grandchildren stay: with b under a and c under b, removing a also drops b but keeps c, whose
// "parent_id" still names b.
json remove_item_and_children(const json& list, std::string_view id) {
  json kept = json::array();
  for (const auto& item : array_or_empty(list)) {
    const json& parent = json_member(item, "parent_id");
    const bool child = parent.is_string() && parent.get_ref<const std::string&>() == id;
    if (!has_id(item, id) && !child) kept.push_back(item);
  }
  return kept;
}

// Tasks without a numeric position are ignored, and with none left the result is 65536 whatever
// "at_top" says. On top, a smallest position of 1000 gives 500 and one of 300000 is capped first,
// giving 65536. At the end, a largest of 1000 gives 66536, and a negative largest counts as 0.
double new_task_position(const json& column, const json& body) {
  std::vector<double> positions;
  for (const auto& task : array_or_empty(json_member(column, "tasks"))) {
    if (auto p = numeric_position(task)) positions.push_back(*p);
  }
  if (positions.empty()) return kPositionGap;
  if (is_true(json_member(body, "at_top"))) {
    return kBeforeFirstFactor * std::min(kTopPositionCap, *std::min_element(positions.begin(), positions.end()));
  }
  return kPositionGap + std::max(0.0, *std::max_element(positions.begin(), positions.end()));
}

// Labels are resolved to the board's label objects, while assignees are stored just as the body
// lists them.
json new_task(std::string_view column_id, const json& body, const json& board, double position,
              const std::string& time) {
  json task = json::object();
  task["id"] = json_member(body, "id");
  task["column_id"] = column_id;
  task["parent_id"] = nullptr;
  task["title"] = json_member(body, "title");
  task["description"] = json_member(body, "description");
  task["position"] = position;
  task["previous_column_id"] = nullptr;
  task["is_per_person"] = bool_or(json_member(body, "is_per_person"), false);
  task["is_completed"] = false;
  // Defaults to true when absent or not a boolean, unlike "is_per_person", which defaults to
  // false.
  task["require_all_validations"] = bool_or(json_member(body, "require_all_validations"), true);
  task["start_date"] = json_member(body, "start_date");
  task["due_date"] = json_member(body, "due_date");
  task["priority"] = priority_from(json_member(body, "priority"));
  task["created_at"] = time;
  task["updated_at"] = time;
  task["labels"] = board_labels_for(board, body);
  task["assignees"] = array_or_empty(json_member(body, "assignees"));
  task["validations"] = json::array();
  return task;
}

TaskPatch apply_update(json body, std::string time) {
  return [body = std::move(body), time = std::move(time)](json& task, json&) {
    static constexpr std::array<std::string_view, 8> kFields = {
        "title", "description", "priority", "due_date", "start_date", "is_per_person",
        "require_all_validations", "is_completed"};
    if (body.is_object()) {
      for (auto field : kFields) {
        // A field sent as null is copied as null, which is how a due date is cleared; a field left
        // out keeps its value.
        if (auto it = body.find(field); it != body.end()) task[std::string(field)] = *it;
      }
    }
    task["updated_at"] = time;
  };
}

// `task` must not refer to an element inside `board`: the removal would erase it before the append
// copies it.
TaskPatch apply_move(std::string column_id, json position, std::string task_id) {
  return [column_id = std::move(column_id), position = std::move(position), task_id = std::move(task_id)](
             json& task, json& board) {
    task["column_id"] = column_id;
    task["position"] = position;
    // The task gets its new column and position first because the board receives a copy of it.
    // Removing before appending prevents a duplicate, and a board that did not hold the task stays
    // unchanged.
    if (remove_task_from_columns(board, task_id)) append_to_column(board, column_id, task);
  };
}

TaskPatch apply_label_or_assignee(std::string kind, std::string item, bool add) {
  return [kind = std::move(kind), item = std::move(item), add](json& task, json& board) {
    if (kind == "assignees") {
      json list = array_or_empty(json_member(task, "assignees"));
      // Removing first keeps the id unique when it is added again: adding u1 to [u1, u2] gives
      // [u2, u1].
      remove_string(list, item);
      if (add) list.push_back(item);
      task["assignees"] = std::move(list);
      return;
    }
    json list = array_or_empty(json_member(task, "labels"));
    remove_by_id(list, item);
    if (add) {
      // The task needs the whole label object, and the request names only its id. An id the board
      // does not know adds nothing.
      const json labels = array_or_empty(json_member(board, "labels"));
      auto it = std::find_if(labels.begin(), labels.end(), [&](const json& l) { return has_id(l, item); });
      if (it != labels.end()) list.push_back(*it);
    }
    task["labels"] = std::move(list);
  };
}

}  // namespace zelto
