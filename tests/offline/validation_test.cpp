/*
 * Checks how toggling and reading a validation work on tasks held as JSON, without a server or a
 * window. Each toggle case runs through one parameterised test, which applies the change to a copy
 * of the task and compares the completion flag, the validations and the untouched board. The
 * per-person cases start from a shared base task, and the last test covers the reading side alone.
 */
#include "offline/validation.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using nlohmann::json;

// One row of the table: the input, then what the task must look like afterwards. The name ends up
// in the test's name, so it must be unique and made of letters, digits and underscores.
struct ToggleCase {
  const char* name;
  json task;
  std::optional<std::string> user;
  json validations;  // expected after the toggle (null: member absent)
  bool completed;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ToggleCase; failures then show the case's name instead of raw bytes.
void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.name; }

class ApplyToggle : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(ApplyToggle, follows_the_per_person_rule) {
  json task = GetParam().task;
  json board = {{"columns", json::array()}};
  const json board_before = board;
  apply_toggle(GetParam().user)(task, board);
  EXPECT_EQ(task["is_completed"], GetParam().completed);
  // A missing member is read as null, which is how a null in the table comes to mean absent.
  EXPECT_EQ(task.contains("validations") ? task["validations"] : json(), GetParam().validations);
  EXPECT_EQ(board, board_before);
}

// Members in extra replace the defaults of the same name: passing is_completed true overrides the
// false here, while id and is_per_person stay.
json per_person(json extra) {
  json task = {{"id", "T"}, {"is_per_person", true}, {"is_completed", false}};
  task.update(extra);
  return task;
}

// In last_assignee_completes, u1 is appended to [u2], both assignees are then present and the task
// completes. In removes_only_the_first_copy, [u1, u2, u1] loses its first u1; with no assignees,
// the two entries left still count as complete.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyToggle, ::testing::Values(
    ToggleCase{"ordinary_false_becomes_true", {{"is_completed", false}}, "u1", nullptr, true},
    ToggleCase{"ordinary_absent_becomes_true", json::object(), std::nullopt, nullptr, true},
    ToggleCase{"ordinary_string_becomes_true", {{"is_completed", "yes"}}, "u1", nullptr, true},
    ToggleCase{"ordinary_true_becomes_false", {{"is_completed", true}}, "u1", nullptr, false},
    ToggleCase{"per_person_flag_as_string_is_ordinary", {{"is_per_person", "true"}}, "u1", nullptr, true},
    ToggleCase{"last_assignee_completes",
               per_person({{"assignees", {"u1", "u2"}}, {"validations", {"u2"}}}), "u1", json({"u2", "u1"}), true},
    ToggleCase{"taking_back_the_only_validation",
               per_person({{"assignees", {"u1", "u2"}}, {"validations", {"u2"}}, {"is_completed", true}}), "u2",
               json::array(), false},
    ToggleCase{"one_validation_is_enough",
               per_person({{"assignees", {"u1", "u2"}}, {"validations", json::array()},
                           {"require_all_validations", false}}), "u1", json({"u1"}), true},
    ToggleCase{"no_assignees_any_validation_completes", per_person({{"validations", "bad"}}), "u1", json({"u1"}), true},
    ToggleCase{"no_assignees_none_left", per_person({{"validations", {"u1"}}, {"is_completed", true}}), "u1",
               json::array(), false},
    ToggleCase{"assignee_objects_never_match_id_strings",
               per_person({{"assignees", {{{"id", "u1"}}}}, {"validations", json::array()}}), "u1", json({"u1"}),
               false},
    ToggleCase{"removes_only_the_first_copy",
               per_person({{"validations", {"u1", "u2", "u1"}}}), "u1", json({"u2", "u1"}), true},
    ToggleCase{"no_user_changes_nothing", per_person({{"validations", {"u2"}}}), std::nullopt, json({"u2"}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsValidated, per_person_looks_for_the_user_ordinary_at_completion) {
  // The completion flag is false on purpose: a true answer for u1 can only come from the
  // validations list.
  const json mine = {{"is_per_person", true}, {"is_completed", false}, {"validations", {"u1"}}};
  EXPECT_TRUE(is_validated(mine, "u1"));
  EXPECT_FALSE(is_validated(mine, "u2"));
  EXPECT_FALSE(is_validated(mine, ""));
  EXPECT_TRUE(is_validated(json({{"is_per_person", true}, {"validations", {""}}}), ""));
  // Without is_per_person the empty list is ignored and the completion flag decides.
  EXPECT_TRUE(is_validated(json({{"is_completed", true}, {"validations", json::array()}}), "u1"));
  // The number 1 is not taken for the boolean true, and the null task below gives false instead of
  // throwing.
  EXPECT_FALSE(is_validated(json({{"is_completed", 1}}), "u1"));
  EXPECT_FALSE(is_validated(json(nullptr), "u1"));
}

}  // namespace
}  // namespace zelto
