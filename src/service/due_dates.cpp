/*
 * Sorts tasks into the tray's overdue and today lists by comparing calendar dates, not instants,
 * so a task due earlier today still counts as today.
 */
#include "service/due_dates.hpp"

#include <ctime>

namespace zelto {

std::optional<LocalDate> local_date(Instant instant) {
  // Rounds down, also before 1970: half a second before the epoch becomes -1, not 0.
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return std::nullopt;
  // tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1.
  return LocalDate{local.tm_year + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday)};
}

void add_due_tasks(TrayState& state, const std::vector<MyTask>& tasks, const Workspace& workspace, LocalDate today) {
  for (const MyTask& task : tasks) {
    if (!task.due_date) continue;
    const auto date = local_date(*task.due_date);
    if (!date || *date > today) continue;
    TrayTask line{task.id, task.title, task.board_id, task.board_name, workspace.id, workspace.name};
    (*date < today ? state.overdue : state.today).push_back(std::move(line));
  }
}

}  // namespace zelto
