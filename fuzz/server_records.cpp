// The server's answers that the background service reads: the workspaces and the user's tasks,
// then the tray's lists of overdue tasks and tasks due today.
// Input: a JSON text, read as a list and as a single record of each kind.

#include <nlohmann/json.hpp>

#include "service/due_dates.hpp"
#include "service/server_records.hpp"
#include "service/tray_state.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)read_workspace(value);
  (void)read_my_task(value);
  auto workspaces = read_workspaces(value);
  auto tasks = read_my_tasks(value);
  if (tasks) {
    TrayState state;
    Workspace workspace = workspaces && !workspaces->empty() ? workspaces->front() : Workspace{"w1", "Team"};
    add_due_tasks(state, *tasks, workspace, LocalDate{2026, 3, 1});
    for (const auto& task : *tasks) (void)local_date(task.due_date.value_or(Instant{}));
  }
  return 0;
}
