#pragma once
// Which of the user's tasks the tray lists: those whose due date, in the local time zone, is before
// today (overdue) or today.

#include <chrono>
#include <compare>
#include <optional>
#include <vector>

#include "service/server_records.hpp"
#include "service/tray_state.hpp"

namespace zelto {

struct LocalDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  auto operator<=>(const LocalDate&) const = default;
};

// The calendar date of `instant` in the local time zone (TZ, else the system's), with the offset in
// force at that instant; none when the system cannot tell.
std::optional<LocalDate> local_date(Instant instant);

// Appends each task of `tasks`, in order, to `state.overdue` or `state.today`; tasks due later,
// without a due date or without a local date are left out.
void add_due_tasks(TrayState& state, const std::vector<MyTask>& tasks, const Workspace& workspace, LocalDate today);

}  // namespace zelto
