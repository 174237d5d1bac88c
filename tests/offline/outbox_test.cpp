/*
 * Exercises the queue of changes waiting to be sent: how pushes merge, how the queue is written to
 * and reloaded from outbox.json, and what the status report and the log say. The fixture opens a
 * store in a temporary home, the tests drive it through the push, take, finish and release
 * functions, and the result is checked in memory, in the file, or in both. Entries are identified
 * in two ways: same_change compares what a change does, while seq tells one queued entry from
 * another with the same content. The last test runs pushes, saves, wipes and reads at once and
 * compares file and memory after all threads have ended.
 */
#include "offline/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "offline/cache_store.hpp"
#include "support/file_events.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Prints "(no body)" for an absent body, so that a failure message keeps it apart from a body that
// is JSON null, which prints as null.
void PrintTo(const Queued& q, std::ostream* os) {
  *os << q.method << " " << q.path << " " << (q.body ? q.body->dump() : "(no body)") << " '" << q.label << "'";
}

// Returns a copy. The lock is a temporary that ends with the return statement, so callers can
// compare at leisure and call functions that lock the outbox themselves.
std::vector<Queued> contents(const OfflineState& state) { return *state.outbox.lock(); }

::testing::AssertionResult same_changes(const std::vector<Queued>& actual, const std::vector<Queued>& expected) {
  // The sizes must match before the loop, which indexes both lists with the same i.
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " entries, expected " << expected.size();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The expected entries are written by hand with method, path, body and label only. A queued
    // entry also carries a seq, which these lists do not spell out, so the comparison asks for the
    // same change and not for the same entry.
    if (!actual[i].same_change(expected[i])) {
      std::ostringstream a, e;
      PrintTo(actual[i], &a);
      PrintTo(expected[i], &e);
      return ::testing::AssertionFailure() << "entry " << i << ": " << a.str() << ", expected " << e.str();
    }
  }
  return ::testing::AssertionSuccess();
}

class Outbox : public ::testing::Test {
 protected:
  TempHome home;
  OfflineState state;
  // Runs before every test, so each one starts with a store already open for a server. Tests about
  // loading must therefore open the store again after writing the file.
  void SetUp() override { open_offline_store(state, Url::parse("https://tasks.example.org")); }
  // The outer dereference goes through the lock, the inner one takes the directory out of it. It
  // needs a directory to be set, so call root() and file() only while the store is open for a
  // server.
  fs::path root() const { return **state.dir.lock(); }
  fs::path file() const { return root() / "outbox.json"; }
};

// Queued changes exist nowhere else: unlike the cache, the outbox must survive a power loss.
TEST_F(Outbox, every_save_reaches_the_disk_before_it_replaces_the_file_and_cached_answers_do_not_wait) {
  // The recorder has to exist before the push, because the save it watches happens inside
  // push_outbox.
  testing::FileEvents events;
  push_outbox(state, {"PUT", "/api/boards/tasks/5", json{{"title", "a"}}, "Task"});
  EXPECT_TRUE(events.replaced_durably(file()));

  // A second recorder starts only now, so the sync made for the outbox above cannot be mistaken
  // for one made for the cache.
  testing::FileEvents cache_events;
  write_cached(state, "/api/boards/1", "application/json", R"({"id":"1"})");
  // Proves that the answer was really written. Without it, the missing sync below could simply
  // mean that nothing was stored.
  ASSERT_TRUE(read_cached(state, "/api/boards/1"));
  EXPECT_FALSE(cache_events.synced_near(cache_paths(state, "/api/boards/1")->body));
}

// --- the merge rule ----------------------------------------------------------------------------

const std::string kTask = "/api/boards/tasks/5";
// Begins with the task's path but is a path of its own. The cases below show that two PUTs to it
// stay apart even with object bodies.
const std::string kToggle = "/api/boards/tasks/5/toggle_validation";

// The entries to push, in order, and the queue they must leave behind.
struct MergeCase {
  const char* name;
  std::vector<Queued> pushed;
  std::vector<Queued> expected;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeRule : public Outbox, public ::testing::WithParamInterface<MergeCase> {};

// Nothing here calls save_outbox, so the second check also shows that a push alone brings the file
// up to date with the merged queue.
TEST_P(MergeRule, folds_only_consecutive_object_puts_of_one_path) {
  for (auto& entry : GetParam().pushed) push_outbox(state, entry);
  EXPECT_TRUE(same_changes(contents(state), GetParam().expected));
  EXPECT_TRUE(same_changes(outbox_from_json(read_text(file())), GetParam().expected));
}

// In same_path_twice the second body is laid over the first member by member: title A becomes B,
// priority 2 is added, and tags [1,2] is replaced by [3], not joined to it. The label stays "A",
// from the first push. The other cases each break one condition for merging: an entry in between,
// a body that is absent or no object, a path that differs only by its query, a POST, or the toggle
// path. Both entries must then survive in order.
INSTANTIATE_TEST_SUITE_P(Cases, MergeRule, ::testing::Values(
    MergeCase{"same_path_twice",
              {{"PUT", kTask, json{{"title", "A"}, {"tags", {1, 2}}}, "A"},
               {"PUT", kTask, json{{"title", "B"}, {"priority", 2}, {"tags", {3}}}, "B"}},
              {{"PUT", kTask, json{{"title", "B"}, {"priority", 2}, {"tags", {3}}}, "A"}}},
    MergeCase{"toggle_twice",
              {{"PUT", kToggle, json{{"_desired", true}}, "A"}, {"PUT", kToggle, json{{"_desired", false}}, "A"}},
              {{"PUT", kToggle, json{{"_desired", true}}, "A"}, {"PUT", kToggle, json{{"_desired", false}}, "A"}}},
    MergeCase{"different_entry_in_between",
              {{"PUT", kTask, json{{"title", "A"}}, "A"},
               {"DELETE", "/api/boards/tasks/6", std::nullopt, "− C"},
               {"PUT", kTask, json{{"title", "B"}}, "B"}},
              {{"PUT", kTask, json{{"title", "A"}}, "A"},
               {"DELETE", "/api/boards/tasks/6", std::nullopt, "− C"},
               {"PUT", kTask, json{{"title", "B"}}, "B"}}},
    MergeCase{"new_body_not_an_object",
              {{"PUT", kTask, json{{"title", "A"}}, "A"}, {"PUT", kTask, json::array({1}), "A"}},
              {{"PUT", kTask, json{{"title", "A"}}, "A"}, {"PUT", kTask, json::array({1}), "A"}}},
    MergeCase{"previous_body_absent",
              {{"PUT", kTask, std::nullopt, "A"}, {"PUT", kTask, json{{"title", "B"}}, "B"}},
              {{"PUT", kTask, std::nullopt, "A"}, {"PUT", kTask, json{{"title", "B"}}, "B"}}},
    MergeCase{"previous_body_a_string",
              {{"PUT", kTask, json("x"), "A"}, {"PUT", kTask, json{{"title", "B"}}, "B"}},
              {{"PUT", kTask, json("x"), "A"}, {"PUT", kTask, json{{"title", "B"}}, "B"}}},
    MergeCase{"other_path",
              {{"PUT", kTask, json{{"title", "A"}}, "A"}, {"PUT", kTask + "?x=1", json{{"title", "B"}}, "B"}},
              {{"PUT", kTask, json{{"title", "A"}}, "A"}, {"PUT", kTask + "?x=1", json{{"title", "B"}}, "B"}}},
    MergeCase{"posts_are_never_merged",
              {{"POST", "/api/boards/tasks/5/comments", json{{"text", "a"}}, "💬 A"},
               {"POST", "/api/boards/tasks/5/comments", json{{"text", "b"}}, "💬 A"}},
              {{"POST", "/api/boards/tasks/5/comments", json{{"text", "a"}}, "💬 A"},
               {"POST", "/api/boards/tasks/5/comments", json{{"text", "b"}}, "💬 A"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Outbox, never_merges_into_the_entry_a_pass_has_taken) {
  push_outbox(state, {"PUT", kTask, json{{"title", "A"}}, "A"});
  auto taken = take_first_entry(state, root()).entry;
  ASSERT_TRUE(taken);
  // Same path and two object bodies, so this would normally merge. The taken entry may already be
  // on its way, and folding "B" into it would let finish_entry drop a change that was not sent.
  push_outbox(state, {"PUT", kTask, json{{"title", "B"}}, "B"});
  // A taken entry stays in the queue and is counted until it is finished, hence two and not one.
  ASSERT_EQ(pending_count(state), 2u);

  finish_entry(state, taken->seq);  // the answer came: only what was sent goes
  EXPECT_TRUE(same_changes(contents(state), {{"PUT", kTask, json{{"title", "B"}}, "B"}}));
  EXPECT_TRUE(same_changes(outbox_from_json(read_text(file())), contents(state)));
}

TEST_F(Outbox, released_entry_takes_merges_again) {
  push_outbox(state, {"PUT", kTask, json{{"title", "A"}}, "A"});
  auto taken = take_first_entry(state, root()).entry;
  release_entry(state, taken->seq);
  push_outbox(state, {"PUT", kTask, json{{"title", "B"}}, "B"});
  // One entry with the new title but the old label "A" is the mark of a merge. Had the entry still
  // counted as taken, there would be two.
  EXPECT_TRUE(same_changes(contents(state), {{"PUT", kTask, json{{"title", "B"}}, "A"}}));
}

// finish_entry must go by seq and not by content. In both halves the queue holds an entry equal to
// the taken one but queued or loaded later, and a match by content would delete a change that was
// still waiting.
TEST_F(Outbox, finishing_after_a_wipe_or_a_reopen_removes_nothing) {
  const Queued entry{"PUT", kTask, json{{"title", "A"}}, "A"};
  push_outbox(state, entry);
  auto taken = take_first_entry(state, root()).entry;
  wipe_offline_data(state);
  push_outbox(state, entry);  // same content, a different change
  finish_entry(state, taken->seq);
  EXPECT_EQ(pending_count(state), 1u);

  taken = take_first_entry(state, root()).entry;
  open_offline_store(state, Url::parse("https://tasks.example.org"));  // reloads the same entry from disk
  finish_entry(state, taken->seq);
  EXPECT_TRUE(same_changes(contents(state), {entry}));
}

// --- outbox.json --------------------------------------------------------------------------------

TEST_F(Outbox, file_is_a_compact_array_in_field_order) {
  push_outbox(state, {"PUT", kTask, json{{"title", "A"}, {"due_date", nullptr}}, "A"});
  push_outbox(state, {"DELETE", "/api/boards/tasks/6", std::nullopt, "− C"});
  // Within a body the members are sorted, so due_date precedes title although it was given second.
  // The entry itself keeps the order method, path, body, label, which is not alphabetical. The
  // absent body of the DELETE is written as null.
  EXPECT_EQ(read_text(file()),
            R"([{"method":"PUT","path":"/api/boards/tasks/5","body":{"due_date":null,"title":"A"},"label":"A"},)"
            R"({"method":"DELETE","path":"/api/boards/tasks/6","body":null,"label":"− C"}])");
}

// An empty expected list means that the whole file is rejected, not just the entry at fault.
struct FileCase {
  const char* name;
  std::string text;
  std::vector<Queued> expected;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class OutboxFile : public Outbox, public ::testing::WithParamInterface<FileCase> {};

TEST_P(OutboxFile, is_read_strictly_as_a_whole) {
  // SetUp has already opened the store, so the file is put in place behind its back and only the
  // reopening below reads it.
  write_text(file(), GetParam().text);
  open_offline_store(state, Url::parse("https://tasks.example.org"));
  EXPECT_TRUE(same_changes(contents(state), GetParam().expected));
}

// Member order, extra members and an absent body are accepted, and false counts as a body because
// only null or absence means none. One bad entry discards the good ones too: in missing_label the
// first entry is valid and still goes. The repeated member needs its own check, since nlohmann's
// ordinary parse accepts duplicate names.
INSTANTIATE_TEST_SUITE_P(Cases, OutboxFile, ::testing::Values(
    FileCase{"two_entries",
             R"([{"method":"PUT","path":"/a","body":{"x":1},"label":"A"},{"method":"POST","path":"/b","body":null,"label":""}])",
             {{"PUT", "/a", json{{"x", 1}}, "A"}, {"POST", "/b", std::nullopt, ""}}},
    FileCase{"body_absent_and_extra_member",
             R"([{"label":"A","path":"/a","method":"DELETE","extra":true}])", {{"DELETE", "/a", std::nullopt, "A"}}},
    FileCase{"body_false_is_a_body", R"([{"method":"PUT","path":"/a","body":false,"label":"A"}])",
             {{"PUT", "/a", json(false), "A"}}},
    FileCase{"missing_label",
             R"([{"method":"PUT","path":"/a","body":null,"label":"A"},{"method":"PUT","path":"/b","body":null}])", {}},
    FileCase{"numeric_label", R"([{"method":"PUT","path":"/a","body":null,"label":7}])", {}},
    FileCase{"null_path", R"([{"method":"PUT","path":null,"body":null,"label":"A"}])", {}},
    FileCase{"repeated_member", R"([{"method":"PUT","method":"POST","path":"/a","body":null,"label":"A"}])", {}},
    FileCase{"element_not_an_object", R"([{"method":"PUT","path":"/a","label":"A"},"x"])", {}},
    FileCase{"object_not_array", R"({"method":"PUT","path":"/a","label":"A"})", {}},
    FileCase{"truncated", R"([{"method":"PUT","path":"/a","label":"A"})", {}},
    FileCase{"empty_file", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Outbox, null_body_round_trips_as_null) {
  const std::string text = R"([{"method":"POST","path":"/api/notifications/read-all","body":null,"label":""}])";
  write_text(file(), text);
  open_offline_store(state, Url::parse("https://tasks.example.org"));
  ASSERT_EQ(pending_count(state), 1u);
  EXPECT_FALSE(contents(state)[0].body);
  // Without this save the comparison would only read back the text the test wrote itself.
  save_outbox(state);
  EXPECT_EQ(read_text(file()), text);
}

TEST_F(Outbox, failed_save_is_made_good_by_the_next_one) {
  fs::create_directories(file());  // rename over a directory fails
  push_outbox(state, {"PUT", "/a", std::nullopt, "A"});
  // The save failed, but the change must stay queued in memory.
  EXPECT_EQ(pending_count(state), 1u);
  fs::remove(file());
  push_outbox(state, {"PUT", "/b", std::nullopt, "B"});
  // The second save writes the whole queue, so "/a" reaches the disk together with "/b".
  EXPECT_TRUE(same_changes(outbox_from_json(read_text(file())), contents(state)));
  EXPECT_EQ(pending_count(state), 2u);
}

TEST_F(Outbox, without_a_server_nothing_is_written_but_memory_grows) {
  // Must be read before the reopening, since file() derives the path from the directory the state
  // holds at that moment.
  auto old_file = file();
  open_offline_store(state, std::nullopt);
  push_outbox(state, {"PUT", "/a", std::nullopt, "A"});
  push_outbox(state, {"PUT", "/b", std::nullopt, "B"});
  EXPECT_EQ(pending_count(state), 2u);
  EXPECT_FALSE(fs::exists(old_file));
}

// --- status and the online flag --------------------------------------------------------------------

TEST_F(Outbox, net_status_has_sorted_members) {
  push_outbox(state, {"PUT", "/a", std::nullopt, "A"});
  // Each lock ends with its statement. Holding one across net_status could block, as that call
  // reports the same list.
  state.refused.lock()->push_back({"Task", 404});
  state.refused.lock()->push_back({"Other", 409});
  set_online(state, false);
  EXPECT_EQ(net_status(state).dump(),
            R"({"failed":[{"label":"Task","status":404},{"label":"Other","status":409}],"online":false,"pending":1,"syncing":false})");
  clear_failed(state);
  // An empty list is still reported as an array; the member does not vanish.
  EXPECT_EQ(net_status(state)["failed"], json::array());
}

TEST_F(Outbox, set_online_logs_each_change_once) {
  testing::LogCapture logs;
  // The state starts out online, so this first call is a change and is logged. The second and
  // fourth calls repeat the current value and must stay silent.
  set_online(state, false);
  set_online(state, false);
  set_online(state, true);
  set_online(state, true);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO zelto::offline: server unreachable: offline mode",
                                                    "INFO zelto::offline: server reachable again"}));
}

// --- concurrency ----------------------------------------------------------------------------------

// Pushes and saves race with wipes and readers: the file always parses, and once everything has
// settled it holds exactly what memory holds.
TEST_F(Outbox, concurrent_pushes_and_wipes_keep_file_and_memory_in_step) {
  constexpr int kThreads = 8, kPushes = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushes; ++i) {
        // Every third push edits the same task again, so merges happen too.
        std::string path = i % 3 ? "/api/boards/tasks/" + std::to_string(t) : "/api/boards/tasks/" + std::to_string(t * 1000 + i);
        // For thread 1, i = 1 and i = 2 both go to tasks/1, while i = 3 goes to tasks/1003. The
        // queue is shared, so two pushes merge only if no other thread's entry lands between them.
        push_outbox(state, {"PUT", path, json{{"n", i}, {"t", t}}, "T"});
        // Adds explicit saves that compete with those made by the pushes of other threads.
        if (i % 10 == 0) save_outbox(state);
      }
    });
  }
  std::thread wiper([&] {
    while (!stop) {
      wipe_offline_data(state);
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      // The error_code overload keeps a file system error from throwing, which in this thread
      // would end the program.
      if (!fs::exists(file(), ec)) continue;
      std::string text = read_text(file());
      if (text.empty()) continue;  // opened just before a wipe removed it
      if (!json::accept(text)) ++unreadable;
    }
  });
  // The pushing threads are joined before stop is set, so wiper and reader stay active through all
  // pushes. Only after the other two joins is nothing left that could change file or memory.
  for (auto& thread : threads) thread.join();
  stop = true;
  wiper.join();
  reader.join();

  EXPECT_EQ(unreadable.load(), 0);
  std::vector<Queued> on_disk;
  // A missing file counts as an empty queue: if a wipe came last, memory must be empty as well.
  if (fs::exists(file())) on_disk = outbox_from_json(read_text(file()));
  EXPECT_TRUE(same_changes(on_disk, contents(state)));
}

}  // namespace
}  // namespace zelto
