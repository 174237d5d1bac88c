#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus. Each one
// gets a plain thread that sends it and waits for its answer (click, action or close).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/service_hooks.hpp"

namespace zelto {

struct NotificationAction {
  std::string id;  // "default" is the click and the "Open" button
  std::string label;
  bool operator==(const NotificationAction&) const = default;
};

struct NotificationAnswer {
  enum class Kind { action, closed };
  Kind kind = Kind::closed;
  std::string action;  // the action key; "default" for a click
};

// Where the answers lead. Each is called on the notification's thread and must only post
// to the main thread or use calls safe from any thread.
struct NotificationSink {
  std::function<void(const std::string& route)> show_and_navigate;
  std::function<void(const std::string& task_id)> done_task;
  std::function<void(const std::string& folder)> open_folder;
};

// ("default", "Open"/"Ouvrir"), then ("done", "Mark as done"/"Terminer") when there is a task.
std::vector<NotificationAction> task_notification_actions(bool has_task, bool french);
// The replay summary; none when nothing was synced or refused.
std::optional<std::string> sync_summary_body(std::uint64_t synced, std::uint64_t refused, bool french);
// "Task created: {title}" / "Tâche créée : {title}".
std::string task_created_body(const std::string& title, bool french);

// Blocking: sends the notification, waits for its first answer and calls `on_answer` once.
// A failed send logs WARN "notification: {}" and calls nothing.
void send_desktop_notification(const std::string& title, const std::string& body,
                               const std::vector<NotificationAction>& actions,
                               const std::function<void(const NotificationAnswer&)>& on_answer);

// Return at once; the notification lives on a thread of its own.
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
