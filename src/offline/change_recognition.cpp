#include "offline/change_recognition.hpp"

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "offline/board_cache.hpp"
#include "offline/outbox.hpp"
#include "offline/page_patches.hpp"
#include "offline/task_edits.hpp"
#include "offline/task_patches.hpp"
#include "offline/validation.hpp"
#include "platform/json.hpp"

namespace zelto {
namespace {

using nlohmann::json;

constexpr std::string_view kCreated = "+ ";
constexpr std::string_view kDeleted = "\u2212 ";     // minus sign, not a hyphen
constexpr std::string_view kCommented = "\U0001F4AC ";  // speech balloon
constexpr std::string_view kAny = "{}";

// One recognised change, its path cut into segments and the segments in braces picked out.
struct Change {
  const OfflineState& state;
  std::string_view method;
  std::vector<std::string> args;
  const json& body;  // null when the request had no JSON body
};

// What a recognised change does: the answer, the label, and for a toggle the body to queue.
struct Handled {
  LocalAnswer answer;
  std::string label;
  std::optional<json> queued_body;
};

using Handler = std::optional<Handled> (*)(const Change&);

struct Route {
  std::array<std::string_view, 2> methods;  // a second empty method: one method only
  std::vector<std::string_view> pattern;
  Handler handler;
};

std::string with_prefix(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + std::string(text);
}

std::string body_title(const json& body) {
  const json& title = json_member(body, "title");
  return title.is_string() ? title.get<std::string>() : std::string();
}

std::optional<Handled> answered(std::optional<LocalAnswer> answer, std::string label) {
  if (!answer) return std::nullopt;
  return Handled{std::move(*answer), std::move(label), std::nullopt};
}

std::optional<Handled> notification_read(const Change&) { return Handled{{204, std::nullopt}, {}, std::nullopt}; }

std::optional<Handled> page_created(const Change& c) {
  return answered(add_cached_page(c.state, c.args[0], c.body), with_prefix(kCreated, body_title(c.body)));
}

std::optional<Handled> page_updated(const Change& c) {
  auto answer = update_cached_page(c.state, c.args[0], c.args[1], c.body);
  return answered(std::move(answer), page_title(c.state, c.args[0], c.args[1]));
}

std::optional<Handled> task_created(const Change& c) {
  return answered(add_cached_task(c.state, c.args[0], c.body), with_prefix(kCreated, body_title(c.body)));
}

std::optional<Handled> comment_added(const Change& c) {
  auto answer = add_cached_comment(c.state, c.args[0], c.body);
  return answered(std::move(answer), with_prefix(kCommented, task_title(c.state, c.args[0])));
}

std::optional<Handled> task_updated(const Change& c) {
  auto answer = update_cached_task(c.state, c.args[0], c.body);
  return answered(std::move(answer), task_title(c.state, c.args[0]));
}

std::optional<Handled> task_deleted(const Change& c) {
  std::string label = with_prefix(kDeleted, task_title(c.state, c.args[0]));  // while it is still cached
  delete_cached_task(c.state, c.args[0]);
  return Handled{{204, std::nullopt}, std::move(label), std::nullopt};
}

// The request body is not used: the queued body records the state the user wanted, so that the
// replay can skip the toggle when the server already agrees.
std::optional<Handled> validation_toggled(const Change& c) {
  auto answer = toggle_cached_validation(c.state, c.args[0]);
  if (!answer) return std::nullopt;
  json desired = {{"_desired", is_validated(c.state, *answer->body)}};
  return Handled{std::move(*answer), task_title(c.state, c.args[0]), std::move(desired)};
}

std::optional<Handled> task_moved(const Change& c) {
  auto answer = move_cached_task(c.state, c.args[0], c.body);
  return answered(std::move(answer), task_title(c.state, c.args[0]));
}

// POST adds, DELETE removes; the kind is the fifth segment of the path.
std::optional<Handled> label_or_assignee(const Change& c) {
  const bool add = c.method == "POST";
  (void)patch_cached_task(c.state, c.args[0], apply_label_or_assignee(c.args[1], c.args[2], add));
  return Handled{{204, std::nullopt}, task_title(c.state, c.args[0]), std::nullopt};
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {{"POST"}, {"api", "notifications", "read-all"}, notification_read},
      {{"PUT"}, {"api", "notifications", kAny, "read"}, notification_read},
      {{"POST"}, {"api", "workspaces", kAny, "pages"}, page_created},
      {{"PUT"}, {"api", "workspaces", kAny, "pages", kAny}, page_updated},
      {{"POST"}, {"api", "boards", "columns", kAny, "tasks"}, task_created},
      {{"POST"}, {"api", "boards", "tasks", kAny, "comments"}, comment_added},
      {{"PUT"}, {"api", "boards", "tasks", kAny}, task_updated},
      {{"DELETE"}, {"api", "boards", "tasks", kAny}, task_deleted},
      {{"PUT"}, {"api", "boards", "tasks", kAny, "toggle_validation"}, validation_toggled},
      {{"PUT"}, {"api", "boards", "tasks", kAny, "move"}, task_moved},
      {{"POST", "DELETE"}, {"api", "boards", "tasks", kAny, "labels", kAny}, label_or_assignee},
      {{"POST", "DELETE"}, {"api", "boards", "tasks", kAny, "assignees", kAny}, label_or_assignee},
  };
  return table;
}

// The path without its query and its leading slashes, cut at every "/"; empty segments count.
std::vector<std::string_view> segments_of(std::string_view path) {
  path = path.substr(0, path.find('?'));
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// The segments in braces (and, for labels and assignees, the kind too) when `route` matches.
std::optional<std::vector<std::string>> match(const Route& route, std::string_view method,
                                              const std::vector<std::string_view>& segments) {
  if (method != route.methods[0] && (route.methods[1].empty() || method != route.methods[1])) return std::nullopt;
  if (segments.size() != route.pattern.size()) return std::nullopt;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route.pattern[i] == kAny) {
      args.emplace_back(segments[i]);
    } else if (route.pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  if (route.handler == label_or_assignee) args.insert(args.begin() + 1, std::string(segments[4]));
  return args;
}

// Held from the first read of the cache to the queueing, so that two changes handled at the same
// moment cannot both patch the same cached answer and drop each other's edit. Taken before the
// store's own locks (`dir`, then `outbox`) and never while holding one of them.
std::mutex& change_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<LocalAnswer> queue_offline_change(OfflineState& state, std::string_view method, std::string_view path,
                                                const std::optional<json>& body) {
  const auto segments = segments_of(path);
  const json no_body;
  for (const auto& route : routes()) {
    auto args = match(route, method, segments);
    if (!args) continue;
    std::lock_guard lock(change_mutex());
    auto handled = route.handler(Change{state, method, std::move(*args), body ? *body : no_body});
    if (!handled) return std::nullopt;
    push_outbox(state, Queued{.method = std::string(method),
                              .path = std::string(path),
                              .body = handled->queued_body ? handled->queued_body : body,
                              .label = std::move(handled->label)});
    return std::move(handled->answer);
  }
  return std::nullopt;
}

}  // namespace zelto
