/*
 * Hands requests to queue_offline_change and checks its effects: the answer given back, the entry
 * left in the outbox, and the patched board in the cache. Method and path decide which change is
 * meant; a request that is not recognised, or lacks cached data or a body member it needs, yields
 * no answer and leaves queue and board alone. The table sends one request per case from the same
 * starting cache. The tests after it cover what one request cannot show: a missing user, folding
 * of edits, and changes made by several threads.
 */
#include "offline/change_recognition.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cached_answers.hpp"
#include "offline/outbox.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::board;
using testing::column;

// A signed-in user, one board with task 5 "Five" in column c1 and label L, and one workspace
// listing with page P "Plan".
class OfflineChanges : public testing::CachedAnswers {
 protected:
  // The base class has opened the store by the time this body runs, so answers can already be put
  // into it.
  OfflineChanges() {
    sign_in("u1");
    // Label L is only in the board's own list. Task 5 starts with empty lists, so a label or
    // assignee seen on it later comes from a change.
    put("/api/boards/1", board({column("c1", {{{"id", "5"}, {"title", "Five"}, {"position", 65536.0},
                                               {"labels", json::array()}, {"assignees", json::array()}}})},
                               {{{"id", "L"}, {"name", "Bug"}}}));
    put("/api/workspaces/W/pages", json::parse(R"([{"id":"P","title":"Plan","position":65536.0}])"));
  }
  // Copies the list while the lock is held, so the result can be examined without it.
  std::vector<Queued> queued() const { return *state.outbox.lock(); }
  // Nothing is checked on the way: board 1 has to be cached with the task first in its first
  // column.
  json task_five() const { return (*get("/api/boards/1"))["columns"][0]["tasks"][0]; }
};

struct ChangeCase {
  const char* name;
  const char* method;
  const char* path;
  std::optional<json> body;
  std::optional<unsigned> status;  // none: not taken offline
  bool answer_has_body = false;
  const char* label = "";
  // What the outbox should hold, which may differ from the body sent. The default suits requests
  // without one.
  std::optional<json> queued_body = std::nullopt;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class OfflineChangeTable : public OfflineChanges, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(OfflineChangeTable, answers_and_queues_what_the_cache_can_take) {
  const auto& c = GetParam();
  // Kept as stored text, so that even a changed number format or member order would show in a
  // refused case.
  const std::string board_before = stored("/api/boards/1");
  auto answer = queue_offline_change(state, c.method, c.path, c.body);
  if (!c.status) {
    EXPECT_FALSE(answer);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(stored("/api/boards/1"), board_before);
    return;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, *c.status);
  EXPECT_EQ(answer->body.has_value(), c.answer_has_body);
  // Has to be an ASSERT: going on with an empty queue would index past its end.
  ASSERT_EQ(queued().size(), 1u);
  const Queued entry = queued()[0];
  EXPECT_EQ(entry.method, c.method);
  // The path is queued exactly as sent. The query stays, and so does the doubled slash of
  // leading_slashes_are_dropped, which is ignored only when the request is recognised.
  EXPECT_EQ(entry.path, c.path);
  // An update is labelled after its patch, hence "New", but a delete before it, since "Five" is
  // gone from the board afterwards. For an uncached task only the mark in front remains, or
  // nothing.
  EXPECT_EQ(entry.label, c.label);
  // A toggle queues the state it should end in, worked out from the cached task. The body sent
  // with _desired false and x becomes just _desired true, so sending it later does not depend on
  // the server's state at that time.
  EXPECT_EQ(entry.body, c.queued_body);
}

const json kNewTitle = {{"title", "New"}};

// Some refusals are unknown requests: another method, lower case, or a trailing slash that adds an
// empty segment. Others are known changes that cannot be carried out, such as a move without
// column_id, a new task without id, or an update of task 9, which has no cached copy to answer
// with. A delete, label or comment on task 9 is still queued, because its answer does not need the
// task.
INSTANTIATE_TEST_SUITE_P(Cases, OfflineChangeTable, ::testing::Values(
    ChangeCase{"patch_is_not_known", "PATCH", "/api/boards/tasks/5", kNewTitle, std::nullopt},
    ChangeCase{"get_is_not_a_change", "GET", "/api/boards/tasks/5", std::nullopt, std::nullopt},
    ChangeCase{"lower_case_method", "put", "/api/boards/tasks/5", kNewTitle, std::nullopt},
    ChangeCase{"trailing_slash_adds_a_segment", "PUT", "/api/boards/tasks/5/", kNewTitle, std::nullopt},
    ChangeCase{"put_on_a_label_path", "PUT", "/api/boards/tasks/5/labels/L", std::nullopt, std::nullopt},
    ChangeCase{"delete_of_a_page", "DELETE", "/api/workspaces/W/pages/P", std::nullopt, std::nullopt},
    ChangeCase{"outside_the_api", "PUT", "/boards/tasks/5", kNewTitle, std::nullopt},
    ChangeCase{"update_labelled_with_the_new_title", "PUT", "/api/boards/tasks/5", kNewTitle, 200, true, "New",
               kNewTitle},
    ChangeCase{"leading_slashes_are_dropped", "PUT", "//api/boards/tasks/5", kNewTitle, 200, true, "New", kNewTitle},
    ChangeCase{"query_stays_in_the_queued_path", "PUT", "/api/boards/tasks/5?x=1", json{{"priority", 1}}, 200, true,
               "Five", json{{"priority", 1}}},
    ChangeCase{"update_of_an_uncached_task", "PUT", "/api/boards/tasks/9", kNewTitle, std::nullopt},
    ChangeCase{"delete_labelled_before_the_patch", "DELETE", "/api/boards/tasks/5", std::nullopt, 204, false,
               "\u2212 Five"},
    ChangeCase{"delete_of_an_uncached_task", "DELETE", "/api/boards/tasks/9", std::nullopt, 204, false, "\u2212 "},
    ChangeCase{"label_on_an_uncached_task", "POST", "/api/boards/tasks/9/labels/L", std::nullopt, 204, false, ""},
    ChangeCase{"label_added", "POST", "/api/boards/tasks/5/labels/L", json::object(), 204, false, "Five",
               json::object()},
    ChangeCase{"assignee_removed", "DELETE", "/api/boards/tasks/5/assignees/u2", std::nullopt, 204, false, "Five"},
    ChangeCase{"all_notifications_read", "POST", "/api/notifications/read-all", std::nullopt, 204, false, ""},
    ChangeCase{"notification_read", "PUT", "/api/notifications/n1/read", std::nullopt, 204, false, ""},
    ChangeCase{"empty_segment_fills_a_brace", "PUT", "/api/notifications//read", std::nullopt, 204, false, ""},
    ChangeCase{"toggle_queues_the_wanted_state", "PUT", "/api/boards/tasks/5/toggle_validation",
               json{{"_desired", false}, {"x", 1}}, 200, true, "Five", json{{"_desired", true}}},
    ChangeCase{"toggle_without_body", "PUT", "/api/boards/tasks/5/toggle_validation", std::nullopt, 200, true,
               "Five", json{{"_desired", true}}},
    ChangeCase{"toggle_of_an_uncached_task", "PUT", "/api/boards/tasks/9/toggle_validation", json::object(),
               std::nullopt},
    ChangeCase{"move", "PUT", "/api/boards/tasks/5/move", json{{"column_id", "c1"}, {"position", 3}}, 200, true,
               "Five", json{{"column_id", "c1"}, {"position", 3}}},
    ChangeCase{"move_without_column", "PUT", "/api/boards/tasks/5/move", json{{"position", 3}}, std::nullopt},
    ChangeCase{"task_created", "POST", "/api/boards/columns/c1/tasks", json{{"id", "n"}, {"title", "Buy"}}, 200, true,
               "+ Buy", json{{"id", "n"}, {"title", "Buy"}}},
    ChangeCase{"task_without_id", "POST", "/api/boards/columns/c1/tasks", json{{"title", "Buy"}}, std::nullopt},
    ChangeCase{"comment", "POST", "/api/boards/tasks/5/comments", json{{"id", "c"}, {"content", "ok"}}, 200, true,
               "\U0001F4AC Five", json{{"id", "c"}, {"content", "ok"}}},
    ChangeCase{"comment_on_an_uncached_task", "POST", "/api/boards/tasks/9/comments", json{{"id", "c"}}, 200, true,
               "\U0001F4AC ", json{{"id", "c"}}},
    ChangeCase{"page_with_a_numeric_title", "POST", "/api/workspaces/W/pages", json{{"id", "n"}, {"title", 42}}, 201,
               true, "+ ", json{{"id", "n"}, {"title", 42}}},
    ChangeCase{"page_updated", "PUT", "/api/workspaces/W/pages/P", json{{"title", "Roadmap"}}, 200, true, "Roadmap",
               json{{"title", "Roadmap"}}},
    ChangeCase{"page_update_of_an_unknown_page", "PUT", "/api/workspaces/W/pages/Q", json{{"title", "x"}},
               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfflineChanges, a_toggle_by_nobody_signed_in_wants_false_and_still_rewrites_the_board) {
  // An object without a user replaces the fixture's answer, so no user id can be found.
  put("/api/auth/me", json::object());
  // For a task validated per person, the toggle concerns the user's own id in validations. With no
  // user there is no id to add, so the list keeps u1 and the wanted state is false.
  put("/api/boards/1", board({column("c1", {{{"id", "5"}, {"is_per_person", true}, {"validations", {"u1"}}}})}));
  const auto before = meta("/api/boards/1");
  auto answer = queue_offline_change(state, "PUT", "/api/boards/tasks/5/toggle_validation", json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer->body)["validations"], json({"u1"}));
  // The new time stamp shows that the board was written although validations did not change.
  EXPECT_NE(meta("/api/boards/1"), before);
  EXPECT_EQ(queued().at(0).body, json({{"_desired", false}}));
}

TEST_F(OfflineChanges, the_label_patch_uses_the_boards_copy_of_the_label) {
  ASSERT_TRUE(queue_offline_change(state, "POST", "/api/boards/tasks/5/labels/L", std::nullopt));
  // The path carries only the id L; the name "Bug" has to come from the label list of the board.
  EXPECT_EQ(task_five()["labels"], json::parse(R"([{"id":"L","name":"Bug"}])"));
  ASSERT_TRUE(queue_offline_change(state, "DELETE", "/api/boards/tasks/5/labels/L", std::nullopt));
  EXPECT_EQ(task_five()["labels"], json::array());
  // Adding a label and taking it off again do not cancel out: both requests wait in the queue.
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(OfflineChanges, two_edits_of_one_task_fold_into_one_entry) {
  ASSERT_TRUE(queue_offline_change(state, "PUT", "/api/boards/tasks/5", json{{"title", "A"}}));
  ASSERT_TRUE(queue_offline_change(state, "PUT", "/api/boards/tasks/5", json{{"title", "B"}, {"priority", 2}}));
  ASSERT_EQ(queued().size(), 1u);
  // The folded entry keeps the label of the first edit, "A", while its body has the newer title
  // "B" and the priority from the second.
  EXPECT_EQ(queued()[0].label, "A");
  EXPECT_EQ(queued()[0].body, json({{"title", "B"}, {"priority", 2}}));
  EXPECT_EQ(task_five()["title"], "B");
}

// Every change handled at the same moment keeps its patch: none overwrites another's board.
TEST_F(OfflineChanges, concurrent_changes_keep_every_patch) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run; by reference,
    // two threads could make the same ids.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ids run from n0-0 to n7-4 and none repeats, so each request is a task of its own.
        const std::string id = "n" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(queue_offline_change(state, "POST", "/api/boards/columns/c1/tasks", json{{"id", id}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Expects 1 + 8 * 5 = 41 tasks, task 5 and the forty new ones. Two threads reading the same
  // board and each writing back its own version would lose one and make the count smaller.
  EXPECT_EQ((*get("/api/boards/1"))["columns"][0]["tasks"].size(), 1u + kThreads * kPerThread);
  EXPECT_EQ(queued().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zelto
