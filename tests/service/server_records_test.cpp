/*
 * Checks how JSON from the server becomes workspaces, tasks and due dates, and that a malformed
 * record is refused and not half read. Texts first pass through parse_json_marking_repeats(), told
 * the depth at which records lie, so that a reader can later refuse a record with a repeated
 * member. The readers return an empty optional on refusal.
 */
#include "service/server_records.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace zelto {
namespace {

using namespace std::chrono;

// A list of records at the top, so the records are at depth 1.
nlohmann::json parse(std::string_view text) { return *parse_json_marking_repeats(text, 1); }

TEST(ServerRecords, workspaces_read_from_objects_or_arrays_and_refuse_any_bad_element) {
  // An unknown member such as `x` is ignored, and the array form gives the fields by position.
  EXPECT_EQ(read_workspaces(parse(R"([{"id":"A","name":"Alpha","x":1},["B","Beta"]])")),
            (std::vector<Workspace>{{"A", "Alpha"}, {"B", "Beta"}}));
  // One bad element fails the whole list: the 7 after a good workspace leaves no result, not a
  // list of one.
  for (const char* bad : {R"([{"id":"A"}])", R"([{"id":"A","name":"x","name":"y"}])", R"([{"id":1,"name":"x"}])",
                          R"([["A"]])", R"([["A","B","C"]])", R"([{"id":"A","name":"Alpha"},7])", "null",
                          R"({"id":"A","name":"Alpha"})"})
    EXPECT_FALSE(read_workspaces(parse(bad))) << bad;
}

TEST(ServerRecords, my_tasks_read_due_dates_and_refuse_mistyped_ones) {
  auto tasks = read_my_tasks(parse(R"([["1","One",null,"b","Board"],
      {"id":"2","title":"Two","board_id":"b","board_name":"Board"}])"));
  ASSERT_TRUE(tasks);
  EXPECT_EQ((*tasks)[0], (MyTask{"1", "One", std::nullopt, "b", "Board"}));
  // A due date may be null, as in the first task, or absent, as here. In the array form its place
  // must still be filled: four elements are refused below.
  EXPECT_FALSE((*tasks)[1].due_date);
  for (const char* bad : {R"([{"id":"1","title":"T","due_date":7,"board_id":"b","board_name":"B"}])",
                          R"([{"id":"1","title":"T","due_date":"soon","board_id":"b","board_name":"B"}])",
                          R"([{"id":"1","title":"T","board_id":"b"}])", R"([["1","T",null,"b"]])"})
    EXPECT_FALSE(read_my_tasks(parse(bad))) << bad;
}

TEST(ServerRecords, a_repeated_member_refuses_a_record_but_counts_last_elsewhere) {
  const char* text = R"({"other":{"a":1,"a":2},"tasks":[["1","One",null,"b","B"]],"tasks":[],
                         "workspaces":[{"id":"A","name":"x","meta":{"k":1,"k":2}},{"id":"B","name":"x","id":"C"}]})";
  // Depth 2 because the records sit in an array inside the top object. The repeated `k` in `meta`
  // lies one level deeper and does no harm, while the repeated `id` of the second workspace
  // refuses it. Of the two `tasks` the later, empty one counts.
  auto value = parse_json_marking_repeats(text, 2);
  ASSERT_TRUE(value);
  EXPECT_EQ(json_member(json_member(*value, "other"), "a"), 2);
  EXPECT_EQ(read_my_tasks(json_member(*value, "tasks")), std::vector<MyTask>{});
  const auto& workspaces = json_member(*value, "workspaces");
  EXPECT_EQ(read_workspace(workspaces[0]), (Workspace{"A", "x"}));
  EXPECT_FALSE(read_workspace(workspaces[1]));
  EXPECT_FALSE(parse_json_marking_repeats("{", 2));
}

TEST(ServerRecords, due_dates_accept_the_relaxed_rfc3339_forms) {
  // The offsets lead to the same instant: 10:00 at +02:00 and 03:30 at -04:30 are both 08:00 UTC.
  const auto instant = sys_days(2024y / May / 1) + 8h;
  for (const char* same : {"2024-05-01 10:00:00+02:00", "2024-05-01T08:00:00Z", "2024-05-01t08:00:00z",
                           "2024-05-01T08:00:00UTC", "2024-05-01 08:00:00 UTC", "2024-05-01T03:30:00-04:30"})
    EXPECT_EQ(parse_due_date(same), instant) << same;
  EXPECT_EQ(parse_due_date("2024-05-01T08:00:00.25Z"), instant + 250ms);
  // A zone is required, trailing text is refused, and calendar and clock ranges are checked: no 30
  // February, no hour 24, no offset of 24 hours. An offset needs its colon, and a decimal point
  // needs digits after it.
  for (const char* bad : {"2024-05-01", "2024-05-01T08:00:00", "2024-05-01T08:00:00Z ", "2024-02-30T08:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T08:00:00.Z", "2024-05-01T08:00:00+0200",
                          "2024-05-01_08:00:00Z", "2024-05-01T08:00:00+24:00"})
    EXPECT_FALSE(parse_due_date(bad)) << bad;
}

}  // namespace
}  // namespace zelto
