#pragma once
// The client's desktop notifications: their actions and texts, and where their answers lead.
// They go out through the one notifier, which returns at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notifications/notifier.hpp"
#include "service/service_hooks.hpp"

namespace zelto {

// Where the answers lead. Each is called on the notifier's thread and must only post to the
// main thread or use calls safe from any thread.
struct NotificationSink {
  std::function<void(const std::string& route)> show_and_navigate;
  std::function<void(const std::string& task_id)> done_task;
  std::function<void(const std::string& folder)> open_folder;
};

class App;

// Where the answers of the application's notifications lead: window "main" on a page (posted
// to the main thread), the mark-as-done request, the system opener.
NotificationSink notification_sink(App& app);

// ("default", "Open"/"Ouvrir"), then ("done", "Mark as done"/"Terminer") when there is a task.
std::vector<NotificationAction> task_notification_actions(bool has_task, bool french);
// The replay summary; none when nothing was synced or refused.
std::optional<std::string> sync_summary_body(std::uint64_t synced, std::uint64_t refused, bool french);
// "Task created: {title}" / "Tâche créée : {title}".
std::string task_created_body(const std::string& title, bool french);

// Hands the notification to the notifier and returns at once; its first answer calls
// `on_answer` once. A failed send logs WARN "notification: {}" and calls nothing.
void send_desktop_notification(std::string title, std::string body, std::vector<NotificationAction> actions,
                               NotificationHandler on_answer);

// Return at once.
void notify_with_actions(const NotificationSink& sink, NotificationRequest request);
void notify_with_custom_actions(const std::string& title, const std::string& body,
                                std::vector<NotificationAction> actions, const NotificationSink& sink,
                                std::optional<std::string> folder);

void on_task_notification_action(const NotificationSink& sink, const std::string& route,
                                 const std::optional<std::string>& task_id, const NotificationAnswer& answer);
void on_download_notification_action(const NotificationSink& sink, const std::optional<std::string>& folder,
                                     const NotificationAnswer& answer);

// The body of the `sync_finished` hook: title "Zelto", route "/".
void sync_summary_notification(const NotificationSink& sink, std::uint64_t synced, std::uint64_t refused);

}  // namespace zelto
