/*
 * Runs the lookups and edits of cached board answers against real files in a temporary cache
 * directory. A test stores answers with put or put_text, calls one function on the shared state,
 * then reads the files back through get, stored or meta. The text of meta serves to detect writes,
 * because its time stamp moves even when the body stays equal. Finding a task depends on which
 * keys count as boards and on ids being strings, so those rules are pinned first and the edits
 * build on them.
 */
#include "offline/board_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cached_answers.hpp"
#include "offline/task_edits.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::board;
using testing::column;

// Adds nothing to the fixture but a suite name. gtest builds a new object for each test, so no
// answer carries over from one test to the next.
class BoardCache : public testing::CachedAnswers {};

TEST_F(BoardCache, only_plain_board_paths_are_board_keys) {
  // Besides the one good path, the keys carry a query, a further segment, the word tasks where the
  // id belongs, no id, or another prefix.
  for (const char* key : {"/api/boards/7", "/api/boards/7?x=1", "/api/boards/7/columns", "/api/boards/tasks",
                          "/api/boards/tasks/5", "/api/boards", "/api/workspaces/w/pages"}) {
    put(key, json::object());
  }
  put_text("/api/boards/8", "not json");  // its key is listed all the same: the .meta is fine
  // A directory ending in .meta has no text to take a key from; the listing must pass over it and
  // go on.
  std::filesystem::create_directory(http_dir() / "stray.meta");
  auto keys = cached_board_keys(state);
  // Directory order is unspecified, so the keys are sorted before they are compared.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/api/boards/7", "/api/boards/8"}));
}

TEST_F(BoardCache, without_a_server_nothing_is_found) {
  // Stored while a server is still open, so the misses below come from the absent cache root and
  // not from an empty cache.
  put("/api/boards/7", board({column("c1", {{{"id", "T"}}})}));
  open_offline_store(state, std::nullopt);
  EXPECT_TRUE(cached_board_keys(state).empty());
  EXPECT_FALSE(patch_cached_task(state, "T", apply_update({{"title", "x"}}, "now")));
}

TEST_F(BoardCache, current_user_comes_from_the_cached_me_answer) {
  EXPECT_FALSE(current_user_id(state));
  // A numeric id is not turned into text: 7 counts as nobody signed in.
  put("/api/auth/me", {{"user", {{"id", 7}}}});
  EXPECT_FALSE(current_user_id(state));
  sign_in("u1");
  EXPECT_EQ(current_user_id(state), "u1");
}

TEST_F(BoardCache, a_patch_rewrites_every_board_holding_the_task_and_the_single_task_answer) {
  put("/api/boards/1", board({column("c1", {{{"id", "T"}, {"title", "one"}}})}));
  put("/api/boards/2", board({column("c9", {{{"id", "x"}}, {{"id", "T"}, {"title", "two"}}})}));
  put("/api/boards/tasks/T", {{"task", {{"id", "T"}}}, {"comments_count", 3}});
  auto result = patch_cached_task(state, "T", apply_update({{"priority", 2}}, "now"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*get("/api/boards/1"))["columns"][0]["tasks"][0]["priority"], 2);
  EXPECT_EQ((*get("/api/boards/2"))["columns"][0]["tasks"][1]["priority"], 2);
  // Each board has its own copy of the task, and the returned one comes from the board patched
  // last. Directory order decides which that is, so the listing is asked again: ending in board 1
  // means the title "one", otherwise "two".
  const auto last_read = cached_board_keys(state).back();
  EXPECT_EQ((*result)["title"], last_read == "/api/boards/1" ? "one" : "two");
  // The single task answer takes over the whole returned task and so gains a title it did not
  // have, while comments_count beside it stays 3.
  EXPECT_EQ(*get("/api/boards/tasks/T"), json({{"task", *result}, {"comments_count", 3}}));
}

TEST_F(BoardCache, a_numeric_id_is_never_the_task) {
  // The stored id is the number 5 and the search is for the text "5"; the types differ, so there
  // is no match.
  put("/api/boards/1", board({column("c1", {{{"id", 5}}})}));
  EXPECT_FALSE(patch_cached_task(state, "5", apply_update(json::object(), "now")));
  EXPECT_EQ(task_title(state, "5"), "");
}

TEST_F(BoardCache, members_no_patch_knows_survive_as_stored) {
  put_text("/api/boards/1",
           R"({"columns":[{"id":"c1","tasks":[{"id":"T","position":1.0,"x-extra":{"n":1.5,"k":[1,2.0]}}]}],)"
           R"("labels":[],"zeta":"kept","alpha":0})");
  ASSERT_TRUE(patch_cached_task(state, "T", apply_update({{"title", "t"}}, "now")));
  // Compared as text, because nlohmann::json holds 1 and 1.0 to be equal and would hide a lost
  // decimal. The members come out sorted by name, as its objects keep them, so alpha now precedes
  // zeta.
  EXPECT_EQ(stored("/api/boards/1"),
            R"({"alpha":0,"columns":[{"id":"c1","tasks":[{"id":"T","position":1.0,"title":"t",)"
            R"("updated_at":"now","x-extra":{"k":[1,2.0],"n":1.5}}]}],"labels":[],"zeta":"kept"})");
}

TEST_F(BoardCache, only_the_single_task_answer_holding_the_task_patches_nothing) {
  put("/api/boards/tasks/T", {{"task", {{"id", "T"}}}});
  const auto before = meta("/api/boards/tasks/T");
  EXPECT_FALSE(patch_cached_task(state, "T", apply_update({{"title", "t"}}, "now")));
  EXPECT_EQ(meta("/api/boards/tasks/T"), before);
}

TEST_F(BoardCache, a_move_into_another_column_rearranges_the_board) {
  put("/api/boards/1", board({column("c1", {{{"id", "T"}, {"position", 1.0}}}),
                              column("c2", {{{"id", "a"}, {"position", 65536.0}}, {{"id", "b"}, {"position", 131072.0}}})}));
  // 70000 lies between 65536 and 131072, so T has to land between a and b, and c1 is left with an
  // empty list.
  auto answer = move_cached_task(state, "T", {{"column_id", "c2"}, {"position", 70000}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(stored("/api/boards/1"),
            board({column("c1", json::array()),
                   column("c2", {{{"id", "a"}, {"position", 65536.0}}, (*answer->body),
                                 {{"id", "b"}, {"position", 131072.0}}})}).dump());
  EXPECT_EQ((*answer->body)["position"], 70000);
}

TEST_F(BoardCache, a_move_to_another_board_removes_the_task_from_this_one) {
  put("/api/boards/1", board({column("c1", {{{"id", "T"}}, {{"id", "u"}}})}));
  // No cached board has this column, so T can only be taken out of c1; the answer still reports
  // success with the new column_id.
  auto answer = move_cached_task(state, "T", {{"column_id", "c-of-board-2"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ((*answer->body)["column_id"], "c-of-board-2");
  EXPECT_EQ((*get("/api/boards/1"))["columns"][0]["tasks"], json::parse(R"([{"id":"u"}])"));
}

TEST_F(BoardCache, a_move_needs_a_column_id_string) {
  put("/api/boards/1", board({column("c1", {{{"id", "T"}}})}));
  EXPECT_FALSE(move_cached_task(state, "T", {{"column_id", 2}}));
  // A default json is null, the form of a request without a usable body.
  EXPECT_FALSE(move_cached_task(state, "T", json()));
}

TEST_F(BoardCache, delete_removes_the_task_and_its_subtasks_everywhere) {
  // Subtasks are matched by parent_id one level down, in whichever column they sit: s and s2 go
  // with T, but g stays because its parent is s.
  put("/api/boards/1", board({column("c1", {{{"id", "T"}}, {{"id", "s"}, {"parent_id", "T"}}}),
                              column("c2", {{{"id", "g"}, {"parent_id", "s"}}, {{"id", "s2"}, {"parent_id", "T"}}})}));
  put("/api/boards/2", board({column("c3", {{{"id", "T"}}})}));
  put("/api/boards/tasks/T", {{"task", {{"id", "T"}}}});
  delete_cached_task(state, "T");
  EXPECT_EQ(*get("/api/boards/1"), board({column("c1", json::array()), column("c2", {{{"id", "g"}, {"parent_id", "s"}}})}));
  EXPECT_EQ(*get("/api/boards/2"), board({column("c3", json::array())}));
  // A delete edits boards only; the single task answer remains cached.
  EXPECT_TRUE(get("/api/boards/tasks/T"));
}

TEST_F(BoardCache, delete_of_an_unknown_task_writes_no_file) {
  put("/api/boards/1", board({column("c1", {{{"id", "T"}}})}));
  const auto before = meta("/api/boards/1");
  delete_cached_task(state, "nope");
  EXPECT_EQ(meta("/api/boards/1"), before);
}

TEST_F(BoardCache, a_board_of_the_wrong_shape_is_passed_over) {
  put("/api/boards/1", json::array({1, 2}));
  put("/api/boards/2", {{"columns", {"not a column", {{"id", "c1"}, {"tasks", "nope"}}}}});
  put("/api/boards/3", board({column("c1", {{{"id", "T"}, {"title", 4}}})}));
  // T is found in board 3, but its title is the number 4 and reads as empty. Boards 1 and 2 must
  // not end the search before that board is reached.
  EXPECT_EQ(task_title(state, "T"), "");
  auto result = patch_cached_task(state, "T", apply_update({{"title", "now titled"}}, "now"));
  ASSERT_TRUE(result);
  EXPECT_EQ(task_title(state, "T"), "now titled");
  EXPECT_EQ(*get("/api/boards/1"), json::array({1, 2}));
}

// Boards that do not mention a task are skipped without parsing; an id spelled with escapes
// must still be found.
TEST_F(BoardCache, an_id_spelled_with_escapes_is_found) {
  // Board 1 spells T as an escape, so its text has no plain T to search for. Board 2 has the plain
  // id beside an escaped title. Board 3 has T in a title only and must stay unpatched.
  put_text("/api/boards/1", R"({"columns":[{"id":"c1","tasks":[{"id":"\u0054","title":"\u00e2"}]}]})");
  put_text("/api/boards/2", R"({"columns":[{"id":"c1","tasks":[{"id":"T","title":"caf\u00e9"}]}]})");
  put_text("/api/boards/3", R"({"columns":[{"id":"c1","tasks":[{"id":"U","title":"caf\u00e9 T"}]}]})");
  auto result = patch_cached_task(state, "T", apply_update({{"priority", 1}}, "now"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*get("/api/boards/1"))["columns"][0]["tasks"][0]["priority"], 1);
  EXPECT_EQ((*get("/api/boards/2"))["columns"][0]["tasks"][0]["priority"], 1);
  EXPECT_FALSE((*get("/api/boards/3"))["columns"][0]["tasks"][0].contains("priority"));
}

TEST_F(BoardCache, an_id_with_other_characters_is_searched_by_parsing) {
  // JSON also allows a slash to be escaped, so the stored bytes differ from the id a/b c although
  // the parsed value is equal.
  put_text("/api/boards/1", R"({"columns":[{"id":"c1","tasks":[{"id":"a\/b c","title":"slash"}]}]})");
  EXPECT_EQ(task_title(state, "a/b c"), "slash");
  // An empty id occurs in every text, yet it must find no task.
  EXPECT_EQ(task_title(state, ""), "");
}

}  // namespace
}  // namespace zelto
