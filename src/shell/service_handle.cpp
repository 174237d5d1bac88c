/*
 * Reaches the background service through a shared pointer copied out of its guarded slot. The
 * slot's lock lasts only for that copy, and the copy keeps the service alive while it is used.
 */
#include "shell/service_handle.hpp"

#include "platform/runtime.hpp"
#include "service/mark_as_done.hpp"
#include "service/service.hpp"
#include "shell/windows.hpp"

namespace zelto {

std::shared_ptr<Service> service_handle(App& app) { return *app.native.service.lock(); }

void done_task(App& app, const std::string& task_id) {
  auto service = service_handle(app);
  if (!service) return;
  runtime::spawn(toggle_validation(task_id, std::move(service)));
}

void wake_service(App& app) {
  if (auto service = service_handle(app)) service->wake.notify_one();
}

void show_main_and_wake(App& app) {
  show_main(app);
  wake_service(app);
}

}  // namespace zelto
