#pragma once
// What a realtime message does: wake the poll loop, and perhaps become a desktop notification with
// its texts in French or English, the in-app route a click opens and the task that "Mark as done"
// completes.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "service/service_hooks.hpp"

namespace zelto {

struct Service;

// The push-preference name of a notification: "task_assigned", "doc_mention", …, "other".
std::string notification_category(std::string_view kind, std::string_view target);
// " « {} »" (French) or " “{}”" (English); empty for an empty title.
std::string quote_title(bool french, std::string_view title);

// The notification of a "notification" member (any JSON value; mistyped members count as absent),
// for a connection of workspace `workspace_id`.
NotificationRequest notification_request(const nlohmann::json& notification, std::string_view workspace_id,
                                         bool french);

// Wakes the poll loop for "NOTIFICATION" and every "TASK_…" type; a "NOTIFICATION" then goes to the
// `notify` hook unless notifications are off, window "main" has the focus, or the user's push
// preferences silence its category. Runs on the calling realtime task's thread.
void handle_ws_message(Service& service, std::string_view workspace_id, const nlohmann::json& message);

}  // namespace zelto
