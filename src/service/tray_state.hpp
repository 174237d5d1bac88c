#pragma once
// What the tray shows, built by the service's poll loop and handed whole to the desktop shell.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto {

struct TrayTask {
  std::string id;
  std::string title;
  std::string board_id;
  std::string board_name;
  std::string workspace_id;  // the workspace whose task list held it
  std::string workspace_name;
  bool operator==(const TrayTask&) const = default;
};

// The default value is the empty state: start-up, and what a signed-out pass publishes.
struct TrayState {
  std::vector<TrayTask> overdue;  // due before today, in the server's order
  std::vector<TrayTask> today;
  std::optional<std::string> workspace_id;  // the first workspace's
  std::int64_t unread = 0;
  bool signed_in = false;
  bool several_workspaces = false;
  bool operator==(const TrayState&) const = default;
};

}  // namespace zelto
