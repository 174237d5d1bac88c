/*
 * Brings changes made offline to the server once it answers again. Each cycle probes the server's
 * health while offline; if the gateway is then online and changes are queued, a pass takes them
 * one at a time from the front of the outbox and sends them. The answer's status decides whether
 * an entry is finished or put back, and putting one back ends the pass, so order is kept across
 * cycles. An atomic flag in the offline state admits one pass at a time, and the desktop shell
 * hears of a pass only if it emptied the queue.
 */
#include "proxy/replay_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "config/session_store.hpp"
#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "offline/server_api.hpp"
#include "offline/validation.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"

namespace zelto {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::size_t kTaskBodyLimit = 32 * 1024 * 1024;

// The default wait never returns false, so with it the loop has no end of its own.
awaitable<bool> wait_five_seconds() {
  co_await runtime::sleep_for(std::chrono::seconds(5));
  co_return true;
}

bool is_2xx(unsigned status) { return status >= 200 && status < 300; }

// A toggle's wanted state: a boolean "_desired" in an object body. Such a body is never sent.
std::optional<bool> desired_state(const Queued& entry) {
  // {"_desired": true} gives true. {"_desired": 1} gives none, and such a body is then sent like
  // any other.
  if (!entry.body || !entry.body->is_object()) return std::nullopt;
  auto it = entry.body->find("_desired");
  if (it == entry.body->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool is_method_token(std::string_view method) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // The unsigned parameter matters: std::isalnum is undefined for negative values, which a plain
  // char can hold.
  return !method.empty() && std::all_of(method.begin(), method.end(), [&](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The queued path always goes to the configured server: a path without its leading "/" would
// otherwise run into the host name ("https://tasks.example.org" + ".evil.net/…").
std::string url_on(const Url& server, std::string_view path) {
  if (path.starts_with('/')) return server.with_target(path).value_or("");
  return server.with_target("/" + std::string(path)).value_or("");
}

// The answer's body is not wanted: let the client drop the connection's rest.
void discard_body(http::Response& response) {
  if (response.body) response.body->close();
}

// Can only switch to online: an error or a status outside 2xx leaves the state as it is, and the
// next cycle probes again.
awaitable<void> probe_health(Proxy& proxy, const Url& server, const ReplayOptions& options) {
  http::Request request;
  request.url = url_on(server, server_api::health);
  request.timeout = options.probe_limit;
  auto result = co_await proxy.client->send(std::move(request));
  if (auto* response = std::get_if<http::Response>(&result)) {
    discard_body(*response);
    if (is_2xx(response->status)) set_online(proxy.offline, true);
  }
}

// The server's view of a toggled task: validated or not, undetermined (none), or no usable
// answer at all (the pass stops).
struct TaskState {
  // The default value means undetermined: the pass goes on, and the toggle is sent.
  bool stop = false;
  std::optional<bool> validated;
};

awaitable<TaskState> server_task_state(Proxy& proxy, const Url& server, const Queued& entry,
                                       const ReplayOptions& options) {
  http::Request request;
  std::string_view path = entry.path;
  // The path must end with the suffix, which send_entry checks before it calls; what remains is
  // the path of the task itself.
  path.remove_suffix(server_api::toggle_validation_suffix.size());
  request.url = url_on(server, path);
  request.timeout = options.task_limit;
  auto result = co_await proxy.client->send(std::move(request));
  auto* response = std::get_if<http::Response>(&result);
  if (!response) co_return TaskState{.stop = true};
  // A 4xx says nothing about the task's state, so the toggle is sent and its own status decides. A
  // 5xx or a redirect stops the pass instead.
  if (response->status >= 400 && response->status < 500) {
    discard_body(*response);
    co_return TaskState{};
  }
  if (!is_2xx(response->status)) {
    discard_body(*response);
    co_return TaskState{.stop = true};
  }
  std::string text;
  if (response->body) {
    // Not a ?: around co_await: g++ 12 destroys such temporaries twice.
    auto body = co_await http::read_all(*response->body, kTaskBodyLimit);
    if (!std::holds_alternative<std::string>(body)) co_return TaskState{};
    text = std::move(std::get<std::string>(body));
  }
  auto value = json::parse(text, nullptr, false);
  // The parser is told not to throw, so text that is not JSON arrives here as a discarded value.
  if (value.is_discarded()) co_return TaskState{};
  json task = value.is_object() && value.contains("task") ? value["task"] : json(nullptr);
  co_return TaskState{.validated = is_validated(proxy.offline, task)};
}

// The status stays 0 when the change was not sent or got no answer.
struct Sent {
  ReplayOutcome outcome;
  unsigned status = 0;
};

awaitable<Sent> send_entry(Proxy& proxy, const Url& server, const Queued& entry,
                                    const ReplayOptions& options) {
  auto desired = desired_state(entry);
  // A toggle flips whatever state the server has, so repeating one that already arrived would undo
  // it. The state is therefore asked for first.
  if (desired && entry.path.ends_with(server_api::toggle_validation_suffix)) {
    auto state = co_await server_task_state(proxy, server, entry, options);
    if (state.stop) co_return Sent{ReplayOutcome::stop};
    // Compares two optionals: wanted true and found true is done without sending, while an
    // undetermined state never equals the wanted one and leads to a send.
    if (state.validated == desired) co_return Sent{ReplayOutcome::done};  // already applied
  }
  http::Request request;
  // A queued method that is not a valid token goes out as POST.
  request.method = is_method_token(entry.method) ? entry.method : "POST";
  request.url = url_on(server, entry.path);
  request.timeout = options.send_limit;
  if (entry.body && !desired) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json_text(*entry.body);
  }
  auto result = co_await proxy.client->send(std::move(request));
  auto* response = std::get_if<http::Response>(&result);
  // Without an answer it is unknown whether the change arrived, so the entry is kept for a later
  // pass.
  if (!response) co_return Sent{ReplayOutcome::stop};
  discard_body(*response);
  auto outcome = classify_replay_status(response->status);
  if (outcome == ReplayOutcome::refused)
    log::warn(target::offline, "offline change refused ({}): {} {}", status_line(response->status), entry.method,
              entry.path);
  co_return Sent{outcome, response->status};
}

// Clears `syncing` however the pass ends.
struct SyncingGuard {
  std::atomic<bool>& flag;
  ~SyncingGuard() { flag.store(false); }
};

awaitable<void> replay_pass(Proxy& proxy, const Url& server, std::size_t starting,
                            const ReplayOptions& options) {
  OfflineState& offline = proxy.offline;
  // The exchange tests and claims the flag in one step, so two passes cannot both find it free.
  // The guard is created only after the claim, so the losing pass does not clear the winner's
  // flag.
  if (offline.syncing.exchange(true)) {  // another pass is running
    if (proxy.jar) save_cookie_store(*proxy.jar);
    co_return;
  }
  std::uint64_t refused = 0;
  bool emptied = false;
  const auto root = cache_root_for(server);
  {
    // The inner block ends the guard's life before the cookies are saved and the hook runs, so the
    // flag is already clear by then.
    SyncingGuard guard{offline.syncing};
    for (;;) {
      // A store switched to another server (setup page) holds that server's changes: they
      // wait for a pass that sends them there.
      auto first = take_first_entry(offline, root);
      if (first.other_server) break;
      auto& entry = first.entry;
      // Only this exit sets `emptied`; a stop or another server's store ends the pass without a
      // report to the shell.
      if (!entry) {
        emptied = true;
        break;
      }
      // An exception would leave the entry marked as taken; release it on the way out.
      Sent sent{ReplayOutcome::stop};
      try {
        sent = co_await send_entry(proxy, server, *entry, options);
      } catch (...) {
        release_entry(offline, entry->seq);
        throw;
      }
      // Later entries are not tried, since sending them now would let them overtake this one.
      if (sent.outcome == ReplayOutcome::stop) {
        release_entry(offline, entry->seq);
        break;
      }
      if (sent.outcome == ReplayOutcome::refused) {
        // A refused change without a label is counted but not listed.
        if (!entry->label.empty())
          offline.refused.lock()->push_back({entry->label, static_cast<std::uint16_t>(sent.status)});
        ++refused;
      }
      // Reached for done and refused alike: a refused change is not tried again.
      finish_entry(offline, entry->seq);
    }
  }
  if (proxy.jar) save_cookie_store(*proxy.jar);
  if (!emptied) co_return;
  auto* hooks = proxy.hooks.get();
  if (!hooks || !hooks->sync_finished) co_return;
  // With 5 at the start, 1 refused and 1 queued since the outbox was found empty, 5 - 1 - 1 gives
  // 3. Changes queued meanwhile can push the result below zero, hence the signed arithmetic and
  // the clamp to 0.
  std::int64_t synced = static_cast<std::int64_t>(starting) - static_cast<std::int64_t>(pending_count(offline)) -
                        static_cast<std::int64_t>(refused);
  hooks->sync_finished(static_cast<std::uint64_t>(std::max<std::int64_t>(synced, 0)), refused);
}

}  // namespace

// Done and refused remove the entry, stop keeps it. A 404 or 409 is final, while 401 and 429 can
// pass once the user signs in or the server's limit eases.
ReplayOutcome classify_replay_status(unsigned status) {
  if (is_2xx(status)) return ReplayOutcome::done;
  if (status >= 400 && status < 500 && status != 401 && status != 429) return ReplayOutcome::refused;
  return ReplayOutcome::stop;  // 1xx, 3xx, 401, 429, 5xx and beyond: try again later
}

std::string status_line(unsigned status) {
  std::string_view phrase;
  // Covers 4xx codes only: 200 would give "200 <unknown status code>".
  switch (status) {
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, phrase);
}

awaitable<void> sync_cycle(Proxy& proxy, const ReplayOptions& options) {
  // Read once, so the probe and every send of this cycle use the same address even if the setting
  // changes meanwhile.
  auto server = server_url(proxy);
  if (!server) co_return;
  if (!proxy.offline.online.load()) co_await probe_health(proxy, *server, options);
  // Counted before the pass, which needs the starting number for its report. The online flag is
  // read again below, so a successful probe is followed by a pass in the same cycle.
  std::size_t pending = pending_count(proxy.offline);
  if (proxy.offline.online.load() && pending > 0) co_await replay_pass(proxy, *server, pending, options);
}

awaitable<void> sync_outbox_loop(std::shared_ptr<Proxy> proxy, ReplayOptions options) {
  if (!options.wait_cycle) options.wait_cycle = wait_five_seconds;
  for (;;) {
    bool go_on = co_await options.wait_cycle();
    if (!go_on) co_return;
    try {
      co_await sync_cycle(*proxy, options);
    } catch (const std::exception& error) {  // one bad cycle must not end replaying for good
      log::error(target::offline, "replay cycle failed: {}", error.what());
    }
  }
}

}  // namespace zelto
