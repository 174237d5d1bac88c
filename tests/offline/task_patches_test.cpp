/*
 * Checks the functions that compute and change tasks on plain JSON, with no store or cache
 * involved. The apply_ functions work in two steps: the first call takes the details of the change
 * and returns a function, which is then run on a task and its board. The task is passed apart from
 * the board, so the move tests also check that the board's copy matches it.
 */
#include "offline/task_patches.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace zelto {
namespace {

using nlohmann::json;

// Builds tasks t1, t2 and so on from the given positions. They are taken as json so that a case
// can mix numbers with text or null.
json tasks_at(std::initializer_list<json> positions) {
  json tasks = json::array();
  int n = 0;
  for (const auto& p : positions) tasks.push_back({{"id", "t" + std::to_string(++n)}, {"position", p}});
  return tasks;
}

struct PositionCase {
  const char* name;
  json tasks;
  json body;
  double expected;
};
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class NewTaskPosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(NewTaskPosition, goes_after_the_last_or_before_the_first) {
  const json column = {{"id", "c1"}, {"tasks", GetParam().tasks}};
  EXPECT_EQ(new_task_position(column, GetParam().body), GetParam().expected);
}

// After the last: 3000 + 65536 = 68536. At the top: 1000 / 2 = 500, but 200000 / 2 = 100000 is
// capped at 65536. The maximum starts from 0, so positions -10 and -20 give 65536 and not 65526.
// Only a real true counts as at_top, and positions that are no numbers are ignored.
INSTANTIATE_TEST_SUITE_P(Cases, NewTaskPosition, ::testing::Values(
    PositionCase{"after_the_last", tasks_at({1000, 3000}), json::object(), 68536.0},
    PositionCase{"at_top_halves_the_first", tasks_at({1000, 3000}), {{"at_top", true}}, 500.0},
    PositionCase{"at_top_capped", tasks_at({200000, 300000}), {{"at_top", true}}, 65536.0},
    PositionCase{"empty_column", json::array(), json::object(), 65536.0},
    PositionCase{"empty_column_at_top", json::array(), {{"at_top", true}}, 65536.0},
    PositionCase{"negative_positions", tasks_at({-10, -20}), json::object(), 65536.0},
    PositionCase{"at_top_as_string_is_false", tasks_at({1000, 3000}), {{"at_top", "true"}}, 68536.0},
    PositionCase{"positions_that_are_no_numbers_are_left_out", tasks_at({"9", nullptr, 1000}),
                 {{"at_top", true}}, 500.0},
    PositionCase{"no_numeric_position_at_all", tasks_at({"9"}), json::object(), 65536.0},
    PositionCase{"tasks_not_an_array", json::object(), json::object(), 65536.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Values of the wrong type fall back to defaults: the text given for assignees becomes an empty
// list and "yes" becomes false. The whole text is compared, which fixes the sorted members and the
// float position too.
TEST(NewTask, is_written_with_a_float_position_and_the_servers_defaults) {
  const json body = {{"id", "n1"}, {"title", "Write"}, {"assignees", "u1"}, {"is_per_person", "yes"},
                     {"require_all_validations", false}};
  const json task = new_task("c1", body, json::object(), 68536.0, "2026-03-01T09:30:00.250000Z");
  EXPECT_EQ(task.dump(),
            "{\"assignees\":[],\"column_id\":\"c1\",\"created_at\":\"2026-03-01T09:30:00.250000Z\","
            "\"description\":null,\"due_date\":null,\"id\":\"n1\",\"is_completed\":false,\"is_per_person\":false,"
            "\"labels\":[],\"parent_id\":null,\"position\":68536.0,\"previous_column_id\":null,\"priority\":0,"
            "\"require_all_validations\":false,\"start_date\":null,\"title\":\"Write\","
            "\"updated_at\":\"2026-03-01T09:30:00.250000Z\",\"validations\":[]}");
}

TEST(NewTask, takes_copies_of_the_boards_labels_it_names) {
  const json board = {{"labels", {{{"id", "L1"}, {"color", "red"}}, {{"id", "L2"}}}}};
  // "L9" is not on the board and 5 is not a string, so both are left out without an error. "L1"
  // comes back as the full label object.
  const json task = new_task("c1", {{"id", "n1"}, {"labels", {"L1", "L9", 5}}}, board, 1.0, "t");
  EXPECT_EQ(task["labels"], json::parse(R"([{"id":"L1","color":"red"}])"));
}

struct PriorityCase {
  const char* name;
  json priority;
  json expected;
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class NewTaskPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(NewTaskPriority, keeps_only_signed_64_bit_integers) {
  const json task = new_task("c1", {{"id", "n1"}, {"priority", GetParam().priority}}, json::object(), 1.0, "t");
  // nlohmann's == treats 0 and 0.0 as equal, so the check goes through json_equal instead.
  EXPECT_TRUE(json_equal(task["priority"], GetParam().expected)) << task["priority"];
}

// nlohmann stores a parsed 7 as unsigned and -3 as signed, and both must pass. 9223372036854775808
// is one more than the largest signed 64-bit value and falls back to 0, as does 2.0, which is
// whole but a float.
INSTANTIATE_TEST_SUITE_P(Cases, NewTaskPriority, ::testing::Values(
    PriorityCase{"fraction", 2.5, 0},
    PriorityCase{"whole_float", 2.0, 0},
    PriorityCase{"negative", -3, -3},
    PriorityCase{"parsed_positive", json::parse("7"), 7},
    PriorityCase{"beyond_signed_range", json::parse("9223372036854775808"), 0},
    PriorityCase{"string", "3", 0},
    PriorityCase{"null", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SortByPosition, puts_tasks_without_position_first_and_keeps_ties_in_order) {
  json list = json::parse(R"([{"id":"a","position":2},{"id":"b","position":"x"},{"id":"c","position":1.5},
                              {"id":"d"},{"id":"e","position":2.0},{"id":"f","position":1}])");
  sort_by_position(list);
  std::string order;
  for (const auto& item : list) order += item["id"].get<std::string>();
  // "b" and "d" have no numeric position and lead in their old order. Then come f (1), c (1.5),
  // and a before e, because 2 and 2.0 are a tie.
  EXPECT_EQ(order, "bdfcae");
}

TEST(RemoveItemAndChildren, removes_one_level_of_subtasks) {
  const json list = json::parse(R"([{"id":"T"},{"id":"s1","parent_id":"T"},{"id":"g1","parent_id":"s1"},
                                    {"id":5,"parent_id":5},{"id":"x"}])");
  // "s1" goes as a child of "T", but "g1" stays because its parent is "s1".
  EXPECT_EQ(remove_item_and_children(list, "T"),
            json::parse(R"([{"id":"g1","parent_id":"s1"},{"id":5,"parent_id":5},{"id":"x"}])"));
  EXPECT_EQ(remove_item_and_children(list, "5").size(), list.size());  // a numeric id is no match
}

TEST(ApplyUpdate, copies_the_editable_fields_only_and_stamps_the_time) {
  json task = {{"id", "T"}, {"title", "Old"}, {"position", 1.0}, {"custom", {1, 2}}};
  json board = {{"untouched", true}};
  const json body = {{"title", nullptr}, {"priority", "high"}, {"position", 9}, {"labels", {"L1"}}};
  // Unlike new_task, an update does not check types: the null title and the text priority are
  // copied as given. Position and labels are not taken from the body, and the member "custom" is
  // left alone.
  apply_update(body, "now")(task, board);
  EXPECT_EQ(task, json::parse(R"({"id":"T","title":null,"priority":"high","position":1.0,
                                  "custom":[1,2],"updated_at":"now"})"));
  EXPECT_EQ(board, json({{"untouched", true}}));
}

class ApplyMove : public ::testing::Test {
 protected:
  json board = {{"columns",
                 {{{"id", "c1"}, {"tasks", {{{"id", "T"}, {"position", 1.0}}, {{"id", "u"}}}}},
                  {{"id", "c2"}, {"tasks", {{{"id", "a"}, {"position", 65536}}, {{"id", "b"}, {"position", 131072}}}}}}}};
  // A copy, not a reference, so a move has to update both this task and the board. It is declared
  // after board because members are initialised in that order.
  json task = board["columns"][0]["tasks"][0];

  // Joins the ids of a column's tasks, so that "aTb" shows membership and order at once.
  std::string order_of(std::size_t column) const {
    std::string order;
    for (const auto& t : board["columns"][column]["tasks"]) order += t["id"].get<std::string>();
    return order;
  }
};

TEST_F(ApplyMove, puts_the_task_among_the_target_columns_tasks_by_position) {
  // 70000 lies between 65536 and 131072, so T lands between a and b.
  apply_move("c2", 70000, "T")(task, board);
  EXPECT_EQ(order_of(0), "u");
  EXPECT_EQ(order_of(1), "aTb");
  EXPECT_EQ(task["column_id"], "c2");
  EXPECT_EQ(board["columns"][1]["tasks"][1], task);
}

TEST_F(ApplyMove, without_position_goes_first) {
  // A null position is stored as null and sorts ahead of every number.
  apply_move("c2", nullptr, "T")(task, board);
  EXPECT_TRUE(task["position"].is_null());
  EXPECT_EQ(order_of(1), "Tab");
}

TEST_F(ApplyMove, on_an_equal_position_goes_after_the_task_there) {
  apply_move("c2", 65536.0, "T")(task, board);
  EXPECT_EQ(order_of(1), "aTb");
}

TEST_F(ApplyMove, to_a_column_of_another_board_leaves_this_board_without_the_task) {
  apply_move("elsewhere", 5, "T")(task, board);
  EXPECT_EQ(order_of(0), "u");
  EXPECT_EQ(order_of(1), "ab");
  // The task records its new column even though this board has no such column to put it in.
  EXPECT_EQ(task["column_id"], "elsewhere");
}

TEST(ApplyLabelOrAssignee, adding_an_assignee_twice_keeps_one_at_the_end) {
  json task = {{"id", "T"}, {"assignees", {"U", "V"}}};
  json board = json::object();
  apply_label_or_assignee("assignees", "U", true)(task, board);
  apply_label_or_assignee("assignees", "U", true)(task, board);
  // Adding removes an existing entry and appends it: [U, V] becomes [V, U], and the second time it
  // stays so. Removing "W", which is not there, changes nothing.
  EXPECT_EQ(task["assignees"], json({"V", "U"}));
  apply_label_or_assignee("assignees", "W", false)(task, board);
  EXPECT_EQ(task["assignees"], json({"V", "U"}));
}

TEST(ApplyLabelOrAssignee, adds_a_copy_of_the_boards_label_or_nothing) {
  json task = {{"id", "T"}, {"labels", "broken"}};
  json board = {{"labels", {{{"id", "L1"}, {"name", "Bug"}}}}};
  apply_label_or_assignee("labels", "L9", true)(task, board);
  // The unusable text "broken" is replaced by a list even though the unknown label adds nothing to
  // it.
  EXPECT_EQ(task["labels"], json::array());
  apply_label_or_assignee("labels", "L1", true)(task, board);
  EXPECT_EQ(task["labels"], json::parse(R"([{"id":"L1","name":"Bug"}])"));
  apply_label_or_assignee("labels", "L1", false)(task, board);
  EXPECT_EQ(task["labels"], json::array());
}

}  // namespace
}  // namespace zelto
