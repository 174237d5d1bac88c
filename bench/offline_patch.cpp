// Time of one offline change against a large cache: every task patch reads and parses each
// cached board in full, so the cost grows with the cache. 50 boards of 200 tasks each.

#include <benchmark/benchmark.h>

#include <string>

#include "offline/cache_store.hpp"
#include "offline/change_recognition.hpp"
#include "offline/offline_state.hpp"
#include "offline/outbox.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;

// The benchmarks below address task b25c2t10, so there must be more than 25 boards, more than 2
// columns and more than 10 tasks per column.
constexpr int kBoards = 50;
constexpr int kColumns = 4;
constexpr int kTasksPerColumn = 50;

// n sets position and priority: for n = 10 they are 65536 * 11 = 720896 and 10 % 4 = 2. The
// accented title gives the ASCII-only form something to escape.
json make_task(const std::string& id, const std::string& column, int n) {
  return {{"id", id},
          {"column_id", column},
          {"parent_id", nullptr},
          {"title", "Tâche " + id},
          {"description", "Some words about what task " + id + " is for, as a board shows them."},
          {"position", 65536.0 * (n + 1)},
          {"is_per_person", false},
          {"is_completed", false},
          {"require_all_validations", true},
          {"priority", n % 4},
          {"due_date", "2026-03-01"},
          {"start_date", nullptr},
          {"created_at", "2026-01-01T09:00:00.000000Z"},
          {"updated_at", "2026-01-01T09:00:00.000000Z"},
          {"labels", {{{"id", "L1"}, {"name", "Bug"}, {"color", "#ff0000"}}}},
          {"assignees", {"u1", "u2"}},
          {"validations", json::array()}};
}

json make_board(int b) {
  json columns = json::array();
  for (int c = 0; c < kColumns; ++c) {
    // Ids nest, so a task id tells its whole place: b25c2t10 is board 25, column 2, task 10.
    const std::string column_id = "b" + std::to_string(b) + "c" + std::to_string(c);
    json tasks = json::array();
    for (int t = 0; t < kTasksPerColumn; ++t) tasks.push_back(make_task(column_id + "t" + std::to_string(t), column_id, t));
    columns.push_back({{"id", column_id}, {"title", "Column " + column_id}, {"tasks", std::move(tasks)}});
  }
  return {{"id", "b" + std::to_string(b)}, {"columns", std::move(columns)}, {"labels", {{{"id", "L1"}, {"name", "Bug"}}}}};
}

// `ascii_only`: the boards are stored as a server that escapes every non-ASCII character writes
// them ("T\u00e2che").
struct LargeCache {
  // Declared before state, so it is constructed first and destroyed last, and the store is opened
  // while it exists.
  zelto::testing::TempHome home;
  zelto::OfflineState state;
  explicit LargeCache(bool ascii_only = false) {
    zelto::open_offline_store(state, zelto::Url::parse("https://zelto.example"));
    // The signed-in user u1 is also one of the assignees that make_task gives each task.
    zelto::write_cached_json(state, "/api/auth/me", {{"user", {{"id", "u1"}}}});
    for (int b = 0; b < kBoards; ++b) {
      // The key carries the bare number while the board's own id starts with b: /api/boards/25
      // holds board b25. An indent of -1 writes the JSON on one line.
      zelto::write_cached(state, "/api/boards/" + std::to_string(b), "application/json",
                          make_board(b).dump(-1, ' ', ascii_only));
    }
  }
};

void BM_task_update(benchmark::State& bench) {
  // Filled before the loop, so building the boards is not timed.
  LargeCache cache(bench.range(0) != 0);
  int n = 0;
  for (auto _ : bench) {
    // The counter changes the title on each pass; otherwise later passes would ask for the title
    // already requested.
    auto answer = zelto::queue_offline_change(cache.state, "PUT", "/api/boards/tasks/b25c2t10",
                                              json{{"title", "Renamed " + std::to_string(++n)}});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_task_update)->Unit(benchmark::kMillisecond)->ArgName("ascii_escaped")->Arg(0)->Arg(1);

void BM_validation_toggle(benchmark::State& bench) {
  // One cache serves the whole loop, so a toggle starts from what the previous one left.
  LargeCache cache;
  for (auto _ : bench) {
    auto answer = zelto::queue_offline_change(cache.state, "PUT", "/api/boards/tasks/b25c2t10/toggle_validation",
                                              std::nullopt);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_validation_toggle)->Unit(benchmark::kMillisecond);

// Saving the outbox alone (one entry, edited again each time): what making it durable costs a
// queued change.
void BM_outbox_save(benchmark::State& bench) {
  zelto::testing::TempHome home;
  zelto::OfflineState state;
  zelto::open_offline_store(state, zelto::Url::parse("https://zelto.example"));
  int n = 0;
  // No boards are written first, unlike in LargeCache, which keeps their parsing out of this
  // figure.
  for (auto _ : bench) zelto::push_outbox(state, {"PUT", "/api/boards/tasks/t1", json{{"title", std::to_string(++n)}}, "T"});
}
BENCHMARK(BM_outbox_save)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
