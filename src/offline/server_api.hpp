#pragma once
// The server operations the client calls itself (everything else is the web application's
// own traffic, forwarded unchanged). Paths are relative to the server's origin. Ids are
// inserted as given: they come from the server's own answers.

#include <string>
#include <string_view>

namespace zelto::server_api {

// GET: any 2xx means reachable; "status" "ok" means a Zelto server; "desktop_sso" true offers
// the browser sign-in.
inline constexpr std::string_view health = "/api/health";
// GET: "authenticated", "user"."id".
inline constexpr std::string_view auth_me = "/api/auth/me";
// GET: "events": [{"event", "push"}].
inline constexpr std::string_view user_notifications = "/api/user/notifications";
// GET: "workspaces": [{"id", "name"}].
inline constexpr std::string_view workspaces = "/api/workspaces";
// GET: "latest"."desktop"."version".
inline constexpr std::string_view releases = "/api/releases";
// The web application's provider sign-in: GET {login_prefix}{provider}?redirect={in-app path};
// the answer's "url" is the provider's page.
inline constexpr std::string_view login_prefix = "/api/auth/login/";
// Opened in the system browser with the query keys provider, port, state and challenge; the
// browser comes back to "/__zelto/sso" on that port with "code" and the same "state".
inline constexpr std::string_view desktop_start = "/api/auth/desktop/start";
// POST {"code", "verifier"}: 2xx with the session's Set-Cookie.
inline constexpr std::string_view desktop_exchange = "/api/auth/desktop/exchange";
// Any answer to a path below it means the user signed out.
inline constexpr std::string_view logout_prefix = "/api/auth/logout";
// WebSocket: {realtime}?workspace_id={id}; JSON text messages with "type" and "notification".
inline constexpr std::string_view realtime = "/api/ws";

inline constexpr std::string_view toggle_validation_suffix = "/toggle_validation";

// GET: an array; "read_at" null or absent means unread.
inline std::string notifications(std::string_view workspace_id) {
  return "/api/notifications?workspace_id=" + std::string(workspace_id);
}
// GET: "tasks": [{"id", "title", "due_date", "board_id", "board_name"}].
inline std::string my_tasks(std::string_view workspace_id) {
  return "/api/workspaces/" + std::string(workspace_id) + "/my_tasks";
}
// GET: "task", the task object.
inline std::string task(std::string_view task_id) { return "/api/boards/tasks/" + std::string(task_id); }
// PUT with the body {}: toggles the task's validation.
inline std::string toggle_validation(std::string_view task_id) {
  return task(task_id) + std::string(toggle_validation_suffix);
}
inline std::string realtime_path(std::string_view workspace_id) {
  return std::string(realtime) + "?workspace_id=" + std::string(workspace_id);
}

// Queued changes are replayed with their own method, path and JSON body: 2xx accepted, any
// 4xx other than 401 and 429 refused, everything else tried again later.

}  // namespace zelto::server_api
