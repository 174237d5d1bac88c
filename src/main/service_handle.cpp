/*
 * Small helpers for reaching the service: the handle is copied out under its lock, and unset hooks
 * are skipped.
 */
#include "main/service_handle.hpp"

#include "main/windows.hpp"

namespace zelto {

std::shared_ptr<Service> service_handle(App& app) { return *app.native.service.lock(); }

void done_task(App& app, const std::string& task_id) {
  if (app.done_task) app.done_task(task_id);
}

void show_main_and_wake(App& app) {
  show_main(app);
  if (app.wake_service) app.wake_service();
}

}  // namespace zelto
