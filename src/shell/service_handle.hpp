#pragma once
// The shell's way to the running background service.

#include <memory>
#include <string>

#include "shell/app.hpp"

namespace zelto {

// The service from `Native`, or null before it has started. Any thread.
std::shared_ptr<Service> service_handle(App& app);
// Starts the mark-as-done request for the task. Any thread.
void done_task(App& app, const std::string& task_id);
// Lets the poll loop pass again soon; nothing before the service has started. Any thread.
void wake_service(App& app);
// After a completed sign-in: show window "main", then wake the service. Main thread.
void show_main_and_wake(App& app);

}  // namespace zelto
