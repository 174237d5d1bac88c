/*
 * Composes the texts and buttons of desktop notifications, passes them to the process-wide
 * notifier and routes what the user answers. Both `notify_with_*` functions end in
 * `send_desktop_notification` with a lambda that owns copies of the sink and its target, because
 * it runs later, on the notifier's thread, when the sender has long returned. That lambda calls
 * the matching `on_*_action` function, which picks a sink callback by action id, so the ids
 * offered here and the ids tested there must stay the same.
 */
#include "notifications/notifications.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/app.hpp"
#include "shell/language.hpp"
#include "shell/opener.hpp"
#include "shell/service_handle.hpp"
#include "shell/windows.hpp"

namespace zelto {

NotificationSink notification_sink(App& app) {
  // `app` is held by reference and has to outlive every notification that can still be answered.
  // Only the page change is posted to the main thread, with its own copy of `route`; the other two
  // callbacks run where the answer arrives.
  return {
      .show_and_navigate =
          [&app](const std::string& route) { runtime::post_to_main([&app, route] { show_and_navigate(app, route); }); },
      .done_task = [&app](const std::string& task_id) { done_task(app, task_id); },
      .open_folder = [](const std::string& folder) { open_in_browser(folder); },
  };
}

std::vector<NotificationAction> task_notification_actions(bool has_task, bool french) {
  std::vector<NotificationAction> actions{{"default", french ? "Ouvrir" : "Open"}};
  // The ids are the same in both languages; only the labels change, so answers need no language
  // check.
  if (has_task) actions.push_back({"done", french ? "Terminer" : "Mark as done"});
  return actions;
}

std::optional<std::string> sync_summary_body(std::uint64_t synced, std::uint64_t refused, bool french) {
  if (synced == 0 && refused == 0) return std::nullopt;
  // Example: 3 synced and 0 refused gives "3 offline change(s) synced."; with 1 refused the last
  // form names both counts.
  if (refused == 0)
    return french ? fmt::format("{} modification(s) faite(s) hors ligne synchronisée(s).", synced)
                  : fmt::format("{} offline change(s) synced.", synced);
  if (synced == 0)
    return french ? fmt::format("{} modification(s) hors ligne refusée(s) par le serveur.", refused)
                  : fmt::format("{} offline change(s) refused by the server.", refused);
  return french ? fmt::format("{} modification(s) synchronisée(s), {} refusée(s) par le serveur.", synced, refused)
                : fmt::format("{} change(s) synced, {} refused by the server.", synced, refused);
}

std::string task_created_body(const std::string& title, bool french) {
  return fmt::format("{} {}", french ? "Tâche créée :" : "Task created:", title);
}

void send_desktop_notification(std::string title, std::string body, std::vector<NotificationAction> actions,
                               NotificationHandler on_answer) {
  try {
    // The first call to `notifier()` starts its thread, which may throw. The static inside then
    // stays uninitialised, so the next notification tries again.
    notifier().send(std::move(title), std::move(body), std::move(actions), std::move(on_answer));
  } catch (const std::system_error& error) {
    // Out of threads for the notifier: this notification is dropped, the process goes on.
    log::warn(target::tray, "notification: {}", error.what());
  }
}

void notify_with_actions(const NotificationSink& sink, NotificationRequest request) {
  // Reads `task_id` before the lambda below moves it away.
  auto actions = task_notification_actions(request.task_id.has_value(), is_french());
  send_desktop_notification(std::move(request.title), std::move(request.body), std::move(actions),
                            [sink, route = std::move(request.route), task_id = std::move(request.task_id)](
                                const NotificationAnswer& answer) {
                              on_task_notification_action(sink, route, task_id, answer);
                            });
}

void notify_with_custom_actions(const std::string& title, const std::string& body,
                                std::vector<NotificationAction> actions, const NotificationSink& sink,
                                std::optional<std::string> folder) {
  send_desktop_notification(title, body, std::move(actions),
                            [sink, folder = std::move(folder)](const NotificationAnswer& answer) {
                              on_download_notification_action(sink, folder, answer);
                            });
}

void on_task_notification_action(const NotificationSink& sink, const std::string& route,
                                 const std::optional<std::string>& task_id, const NotificationAnswer& answer) {
  // A dismissal leads nowhere. The sink's callbacks are tested before use because calling an empty
  // `std::function` throws.
  if (answer.kind != NotificationAnswer::Kind::action) return;
  if (answer.action == "default") {
    if (sink.show_and_navigate) sink.show_and_navigate(route);
  } else if (answer.action == "done" && task_id) {
    if (sink.done_task) sink.done_task(*task_id);
  }
}

void on_download_notification_action(const NotificationSink& sink, const std::optional<std::string>& folder,
                                     const NotificationAnswer& answer) {
  // Without a folder, a click on the notification does nothing.
  if (answer.kind == NotificationAnswer::Kind::action && answer.action == "default" && folder && sink.open_folder)
    sink.open_folder(*folder);
}

void sync_summary_notification(const NotificationSink& sink, std::uint64_t synced, std::uint64_t refused) {
  auto body = sync_summary_body(synced, refused, is_french());
  if (!body) return;
  // With no task there is only the "Open" button.
  notify_with_actions(sink, {.title = "Zelto", .body = std::move(*body), .route = "/", .task_id = std::nullopt});
}

}  // namespace zelto
