/*
 * Checks task creation and updates against whole cached boards: finding the board, changing it and
 * returning the task as the answer. The returned task must equal the one now stored in the board,
 * and a request that cannot be applied must be declined without touching the cache.
 */
#include "offline/task_edits.hpp"

#include <gtest/gtest.h>

#include "cached_answers.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::board;
using testing::column;

class CachedTaskEdits : public testing::CachedAnswers {};

TEST_F(CachedTaskEdits, a_new_task_on_top_is_still_appended_last) {
  put("/api/boards/1", board({column("c1", {{{"id", "a"}, {"position", 1000}}, {{"id", "b"}, {"position", 3000}}})},
                             {{{"id", "L1"}}}));
  auto answer = add_cached_task(state, "c1", {{"id", "n"}, {"title", "New"}, {"at_top", true}, {"labels", {"L1"}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const json tasks = (*get("/api/boards/1"))["columns"][0]["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2], *answer->body);
  // At the top means half the first position, 1000 / 2 = 500. The task still sits at index 2, as
  // creation appends and does not sort.
  EXPECT_EQ(tasks[2]["position"].dump(), "500.0");
  EXPECT_EQ(tasks[2]["labels"], json::parse(R"([{"id":"L1"}])"));
}

TEST_F(CachedTaskEdits, only_the_first_board_with_the_column_gets_the_task) {
  put("/api/boards/1", board({column("c1", json::array())}));
  put("/api/boards/2", board({column("c1", json::array())}));
  ASSERT_TRUE(add_cached_task(state, "c1", {{"id", "n"}}));
  const auto n1 = (*get("/api/boards/1"))["columns"][0]["tasks"].size();
  const auto n2 = (*get("/api/boards/2"))["columns"][0]["tasks"].size();
  // Adds up both boards because the test does not depend on which one is visited first.
  EXPECT_EQ(n1 + n2, 1u);
}

TEST_F(CachedTaskEdits, creation_is_declined_without_id_column_or_task_list) {
  put("/api/boards/1", board({column("c1", json::array()), {{"id", "c2"}, {"tasks", nullptr}}}));
  // Compared again at the end to show that the three refusals did not rewrite the board.
  const auto before = meta("/api/boards/1");
  EXPECT_FALSE(add_cached_task(state, "c1", {{"title", "no id"}}));
  EXPECT_FALSE(add_cached_task(state, "c9", {{"id", "n"}}));
  EXPECT_FALSE(add_cached_task(state, "c2", {{"id", "n"}}));
  EXPECT_EQ(meta("/api/boards/1"), before);
}

TEST_F(CachedTaskEdits, an_update_of_an_uncached_task_is_declined) {
  EXPECT_FALSE(update_cached_task(state, "T", {{"title", "x"}}));
}

TEST_F(CachedTaskEdits, an_update_to_a_null_title_is_kept) {
  put("/api/boards/1", board({column("c1", {{{"id", "T"}, {"title", "Old"}}})}));
  auto answer = update_cached_task(state, "T", {{"title", nullptr}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer->body)["title"].is_null());
  // 27 characters is the length of a time with microseconds, as in 2026-03-01T09:30:00.250000Z.
  EXPECT_EQ((*answer->body)["updated_at"].get<std::string>().size(), 27u);
  EXPECT_EQ((*get("/api/boards/1"))["columns"][0]["tasks"][0], *answer->body);
}

}  // namespace
}  // namespace zelto
