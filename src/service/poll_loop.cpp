/*
 * Runs the service's endless pass: asks who is signed in, reads preferences, workspaces,
 * notifications and tasks one request after another, and publishes the tray state built from the
 * answers. The set of realtime tasks lives in the loop's own coroutine frame and is adjusted on a
 * pass once the workspace list has been read. Between passes the loop waits on a timer and the
 * service's wake together, so a realtime message can bring the next pass forward. Preferences
 * written here are shared through the guarded member of Service.
 */
#include "service/poll_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "offline/server_api.hpp"
#include "platform/json.hpp"
#include "proxy/proxy.hpp"
#include "service/api_get.hpp"
#include "service/due_dates.hpp"
#include "service/realtime.hpp"
#include "service/release_notice.hpp"
#include "service/server_records.hpp"
#include "service/service.hpp"

namespace zelto {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

// Workspace id → its realtime task. The tasks go with the loop when it is cancelled.
struct RealtimeTasks : std::map<std::string, runtime::Task> {
  RealtimeTasks() = default;
  RealtimeTasks(const RealtimeTasks&) = delete;
  // Cancelling the loop destroys its coroutine frame and with it this map, so the realtime tasks
  // are told to stop here.
  ~RealtimeTasks() {
    for (auto& [id, task] : *this) task.cancel();
  }
};

// Clearing matters as much as cancelling: keep_realtime_tasks starts a task only for an id that is
// not in the map.
void abort_all(RealtimeTasks& tasks) {
  for (auto& [id, task] : tasks) task.cancel();
  tasks.clear();
}

// A missing or non-boolean flag counts as signed out.
bool is_authenticated(const json& me) {
  const json& flag = json_member(me, "authenticated");
  return flag.is_boolean() && flag.get<bool>();
}

// {"events": [{"event": text, "push": boolean}, …]}; a later event replaces an earlier one.
std::map<std::string, bool> read_push_preferences(const json& answer) {
  std::map<std::string, bool> preferences;
  const json& events = json_member(answer, "events");
  if (!events.is_array()) return preferences;
  for (const json& element : events) {
    const json& event = json_member(element, "event");
    const json& push = json_member(element, "push");
    // A mistyped entry is skipped alone; the rest of the list still counts.
    if (event.is_string() && push.is_boolean()) preferences[event.get<std::string>()] = push.get<bool>();
  }
  return preferences;
}

// Unread: an element that is no object, or whose "read_at" is absent or null.
std::int64_t count_unread(const json& answer) {
  if (!answer.is_array()) return 0;
  std::int64_t unread = 0;
  for (const json& element : answer)
    if (!element.is_object() || json_member(element, "read_at").is_null()) ++unread;
  return unread;
}

// Keeps one running realtime task per listed workspace; ended ones are replaced.
void keep_realtime_tasks(RealtimeTasks& tasks, const std::vector<Workspace>& workspaces,
                         const std::shared_ptr<Service>& service) {
  // The first loop drops tasks that are unlisted or have ended, the second starts what is then
  // missing. An ended task of a listed workspace is therefore replaced in the same call.
  for (auto it = tasks.begin(); it != tasks.end();) {
    const bool listed =
        std::any_of(workspaces.begin(), workspaces.end(), [&](const Workspace& w) { return w.id == it->first; });
    if (listed && !it->second.done()) {
      ++it;
      continue;
    }
    it->second.cancel();
    // erase returns the next iterator; the erased one must not be advanced.
    it = tasks.erase(it);
  }
  for (const Workspace& workspace : workspaces)
    if (!tasks.contains(workspace.id))
      tasks.emplace(workspace.id, runtime::spawn(realtime_task(workspace.id, service)));
}

// The signed-in part of a pass, from the workspace list on. False when the list could not be read.
awaitable<bool> signed_in_pass(const std::shared_ptr<Service>& service, RealtimeTasks& tasks) {
  Proxy& proxy = *service->proxy;
  const ApiRead plain{.limit = service->limits.api_get};
  // The strict readers in server_records refuse a repeated member, so the lists of workspaces and
  // tasks are requested as records; the other answers are read leniently.
  const ApiRead records{.records = true, .limit = service->limits.api_get};
  if (auto answer = co_await api_get(proxy, server_api::user_notifications, plain))
    *service->push_preferences.lock() = read_push_preferences(*answer);

  auto answer = co_await api_get(proxy, server_api::workspaces, records);
  // Leaving here keeps the realtime tasks and the last published tray state as they were, so one
  // failed read does not empty the tray.
  if (!answer) co_return false;
  auto workspaces = read_workspaces(json_member(*answer, "workspaces"));
  if (!workspaces) co_return false;
  keep_realtime_tasks(tasks, *workspaces, service);

  TrayState state;
  state.signed_in = true;
  state.several_workspaces = workspaces->size() >= 2;
  if (!workspaces->empty()) state.workspace_id = workspaces->front().id;
  ::tzset();  // a zone changed since the last pass counts
  // One date serves the whole pass, so a midnight in the middle cannot sort two workspaces by
  // different days.
  const auto today = local_date(std::chrono::time_point_cast<std::chrono::microseconds>(service->clock.wall()));

  for (const Workspace& workspace : *workspaces) {
    if (auto notifications = co_await api_get(proxy, server_api::notifications(workspace.id), plain))
      state.unread += count_unread(*notifications);
    auto my_tasks = co_await api_get(proxy, server_api::my_tasks(workspace.id), records);
    // Without a task answer or a local date this workspace adds no due tasks, but its unread count
    // above still stands.
    if (!my_tasks || !today) continue;
    if (auto list = read_my_tasks(json_member(*my_tasks, "tasks"))) add_due_tasks(state, *list, workspace, *today);
  }

  // Published once, after the loop over the workspaces, so the shell does not see half-summed
  // counts.
  if (service->hooks.publish_tray) service->hooks.publish_tray(state);
  if (!workspaces->empty()) co_await release_check(*service, workspaces->front().id);
  co_return true;
}

}  // namespace

awaitable<bool> wait_sleep_or_wake(Service& service, std::chrono::steady_clock::duration duration) {
  // The awaitable || ends with whichever operand finishes first and cancels the other. Index 0 is
  // the sleep, index 1 the wake.
  auto ended = co_await (service.clock.sleep(duration) || service.wake.wait());
  co_return ended.index() == 1;
}

awaitable<void> poll_loop(std::shared_ptr<Service> service) {
  RealtimeTasks tasks;
  std::string last_server;
  for (;;) {
    auto me = co_await api_get(*service->proxy, server_api::auth_me, {.limit = service->limits.api_get});
    if (!me) {
      // No answer is not the same as signed out: the realtime tasks and the tray stay untouched,
      // and the next try comes after 30 s or a wake.
      co_await wait_sleep_or_wake(*service, kSignedOutRetry);
      continue;
    }
    const bool authenticated = is_authenticated(*me);
    const auto server = server_url(*service->proxy);
    std::string current = server ? server->str() : std::string();
    // Running tasks may still hold a connection to the former server, so a changed address ends
    // them even if the user is signed in there too. The pass below then starts new ones.
    if (current != last_server || !authenticated) abort_all(tasks);
    last_server = std::move(current);

    if (!authenticated) {
      if (service->hooks.publish_tray) service->hooks.publish_tray(TrayState{});
    } else {
      co_await signed_in_pass(service, tasks);
    }
    // After a wake the loop sleeps another 800 ms without listening, so a burst of messages costs
    // one pass. A wake arriving meanwhile is kept and ends the next wait.
    if (co_await wait_sleep_or_wake(*service, kPollInterval)) co_await service->clock.sleep(kAfterWake);
  }
}

std::shared_ptr<Service> make_service(std::shared_ptr<Proxy> proxy, ServiceHooks hooks, bool notifications_enabled,
                                      ServiceClock clock) {
  auto service = std::make_shared<Service>();
  service->proxy = std::move(proxy);
  service->hooks = std::move(hooks);
  *service->notifications_enabled.lock() = notifications_enabled;
  service->clock = std::move(clock);
  return service;
}

std::shared_ptr<Service> start_service(std::shared_ptr<Proxy> proxy, ServiceHooks hooks, bool notifications_enabled,
                                       ServiceClock clock) {
  // The coroutine receives its own shared_ptr, so the record outlives the caller's copy while the
  // loop runs.
  auto service = make_service(std::move(proxy), std::move(hooks), notifications_enabled, std::move(clock));
  runtime::spawn(poll_loop(service));
  return service;
}

}  // namespace zelto
