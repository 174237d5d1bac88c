/*
 * Words the desktop notifications, sends them over the session bus and routes their answers into a
 * NotificationSink. The notify functions return at once: each starts a detached thread that blocks
 * in send_desktop_notification until its notification is answered or the bus is gone. That thread
 * has its own main context and bus connection, so waits share no state with each other or with the
 * GTK loop. The answer then goes to the task or the download handler, which calls the matching
 * sink function if it is set.
 */
#include "main/notifications.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <system_error>
#include <thread>

#include "main/language.hpp"
#include "main/session_bus.hpp"
#include "platform/log.hpp"

namespace zelto {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Signal {
  std::uint32_t id;
  NotificationAnswer answer;
};

// Runs on the waiting thread, while it iterates its context. It records signals for all
// notifications, since the subscription cannot filter by id; the wait loop picks out its own.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
               GVariant* parameters, gpointer data) {
  auto* seen = static_cast<std::vector<Signal>*>(data);
  // The type is checked first because g_variant_get requires a value that matches its format
  // string.
  if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    // With "&s" the key points into `parameters` and is not to be freed; the push below copies it
    // into a std::string that outlives the signal.
    g_variant_get(parameters, "(u&s)", &id, &key);
    seen->push_back({id, {NotificationAnswer::Kind::action, key}});
  } else if (g_strcmp0(member, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // The reason is read but not passed on: expiry, dismissal and closing by a program all count
    // as closed.
    seen->push_back({id, {NotificationAnswer::Kind::closed, {}}});
  }
}

// Runs `body` on a detached thread; out of threads, the notification is dropped.
void run_detached(std::function<void()> body) {
  // The std::thread constructor throws when no thread can be started; caught here, that does not
  // reach the caller, who only wanted to announce something.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    log::warn(target::tray, "notification: {}", error.what());
  }
}

}  // namespace

std::vector<NotificationAction> task_notification_actions(bool has_task, bool french) {
  std::vector<NotificationAction> actions{{"default", french ? "Ouvrir" : "Open"}};
  if (has_task) actions.push_back({"done", french ? "Terminer" : "Mark as done"});
  return actions;
}

// Four cases: 0 and 0 give no text, 3 and 0 only the synced count, 0 and 2 only the refused count,
// 3 and 2 both in one sentence.
std::optional<std::string> sync_summary_body(std::uint64_t synced, std::uint64_t refused, bool french) {
  if (synced == 0 && refused == 0) return std::nullopt;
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

void send_desktop_notification(const std::string& title, const std::string& body,
                               const std::vector<NotificationAction>& actions,
                               const std::function<void(const NotificationAnswer&)>& on_answer) {
  // Signals are delivered to this thread's own context, which only this wait iterates.
  GMainContext* context = g_main_context_new();
  // Must come before the subscription: GDBus delivers signals to the context that is the thread
  // default when subscribing.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  // A connection of the notification's own: one that outlives its bus only ends its thread.
  GDBusConnection* bus = open_session_bus(&error);
  std::vector<Signal> seen;
  guint subscription = 0;
  std::optional<std::uint32_t> id;
  if (bus) {
    // Subscribed before sending, so an answer that comes at once is not missed.
    subscription = g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, nullptr, kObjectPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &seen, nullptr);
    GVariantBuilder action_list;
    g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
    // The protocol wants one flat list of id and label in turn, such as "default", "Open", "done",
    // "Mark as done".
    for (const auto& action : actions) {
      g_variant_builder_add(&action_list, "s", action.id.c_str());
      g_variant_builder_add(&action_list, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zelto"));
    // The id 0 asks for a new notification instead of replacing one, and the last -1 leaves the
    // expiry to the notification server. The call takes over both builders, so they are not
    // cleared here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", "Zelto", 0u, "zelto", title.c_str(), body.c_str(), &action_list, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply) {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      id = value;
      g_variant_unref(reply);
    }
  }
  if (!id) {
    log::warn(target::tray, "notification: {}", error ? error->message : "no session bus");
  } else {
    std::optional<NotificationAnswer> answer;
    while (!answer) {
      // Answers are compared only now because the id is known only from the reply. The first match
      // wins, so a close that follows a click is not reported as well.
      for (const auto& signal : seen)
        if (signal.id == *id) {
          answer = signal.answer;
          break;
        }
      seen.clear();
      // The closed check comes before the blocking iteration, so a lost bus ends the wait with no
      // answer and on_answer is not called.
      if (answer || g_dbus_connection_is_closed(bus)) break;
      g_main_context_iteration(context, TRUE);
    }
    if (answer && on_answer) on_answer(*answer);
  }
  if (error) g_error_free(error);
  // The subscription holds a pointer to the local `seen`, so it goes before this function returns.
  // The context is popped before its last reference is dropped.
  if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void notify_with_actions(const NotificationSink& sink, NotificationRequest request) {
  // Built before the lambda moves `request` away. The language is thus the one in force at the
  // call.
  auto actions = task_notification_actions(request.task_id.has_value(), is_french());
  // Everything is captured by value, since the thread lives as long as the notification and
  // outlasts the caller's references.
  run_detached([sink, request = std::move(request), actions = std::move(actions)] {
    send_desktop_notification(request.title, request.body, actions, [&](const NotificationAnswer& answer) {
      on_task_notification_action(sink, request.route, request.task_id, answer);
    });
  });
}

void notify_with_custom_actions(const std::string& title, const std::string& body,
                                std::vector<NotificationAction> actions, const NotificationSink& sink,
                                std::optional<std::string> folder) {
  // The default copy capture also copies what the reference parameters refer to, so the thread
  // owns its title, body and sink.
  run_detached([=, actions = std::move(actions), folder = std::move(folder)] {
    send_desktop_notification(title, body, actions, [&](const NotificationAnswer& answer) {
      on_download_notification_action(sink, folder, answer);
    });
  });
}

void on_task_notification_action(const NotificationSink& sink, const std::string& route,
                                 const std::optional<std::string>& task_id, const NotificationAnswer& answer) {
  // A closed notification asks for nothing. An unknown action id, or "done" without a task, is
  // ignored in the same way.
  if (answer.kind != NotificationAnswer::Kind::action) return;
  if (answer.action == "default") {
    if (sink.show_and_navigate) sink.show_and_navigate(route);
  } else if (answer.action == "done" && task_id) {
    if (sink.done_task) sink.done_task(*task_id);
  }
}

void on_download_notification_action(const NotificationSink& sink, const std::optional<std::string>& folder,
                                     const NotificationAnswer& answer) {
  if (answer.kind == NotificationAnswer::Kind::action && answer.action == "default" && folder && sink.open_folder)
    sink.open_folder(*folder);
}

void sync_summary_notification(const NotificationSink& sink, std::uint64_t synced, std::uint64_t refused) {
  auto body = sync_summary_body(synced, refused, is_french());
  if (!body) return;
  // Without a task id the notification offers only "Open", which leads to the start page.
  notify_with_actions(sink, {.title = "Zelto", .body = std::move(*body), .route = "/", .task_id = std::nullopt});
}

}  // namespace zelto
