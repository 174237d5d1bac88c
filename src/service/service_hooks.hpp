#pragma once
// How the background service reaches the desktop shell. Each hook may be called from any
// thread; the shell carries the work to the main thread or a notification thread itself.

#include <functional>
#include <optional>
#include <string>

#include "service/tray_state.hpp"

namespace zelto {

struct NotificationRequest {
  std::string title;
  std::string body;
  std::string route;                   // in-app path opened on a click
  std::optional<std::string> task_id;  // present: "Mark as done" is offered
};

struct ServiceHooks {
  std::function<void(TrayState)> publish_tray;
  std::function<void(NotificationRequest)> notify;
  std::function<bool()> main_window_focused;
};

}  // namespace zelto
