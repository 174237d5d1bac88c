/*
 * Turns the server's WebSocket messages into desktop notifications. handle_ws_message wakes the
 * service for task and notification messages, derives a category from kind and target, and asks
 * lets_through before notification_request builds title, body and route in the chosen language.
 * Members that are missing or of the wrong type read as empty text or a null object, so a
 * malformed notification still yields a general text and the inbox route.
 */
#include "service/notification_texts.hpp"

#include <fmt/format.h>

#include "platform/locale.hpp"
#include "service/service.hpp"

namespace zelto {
namespace {

using nlohmann::json;

std::string text_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& object_member(const json& object, const char* name) {
  // Static because a reference is returned: the null value must outlive the call.
  static const json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(name);
  return it != object.end() && it->is_object() ? *it : absent;
}

// A JSON integer without fraction or exponent, not below zero.
std::optional<std::uint64_t> mail_count(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("count");
  if (it == data.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned; the signed test below covers values built
  // from signed numbers. 3.0 is a float and gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return std::nullopt;
}

std::string generic_body(const std::string& category, bool french, const std::string& actor, const std::string& title) {
  // The quoted title brings its own leading space, and an empty title gives nothing, so the
  // patterns below have no space before their last "{}": "Ana assigned you “Plan”" or just "Ana
  // assigned you".
  const std::string quoted = quote_title(french, title);
  if (category == "task_assigned")
    return fmt::format(fmt::runtime(french ? "{} vous a assigné{}" : "{} assigned you{}"), actor, quoted);
  if (category == "task_comment")
    return fmt::format(fmt::runtime(french ? "{} a commenté{}" : "{} commented on{}"), actor, quoted);
  if (category == "task_mention" || category == "doc_mention") {
    // The preposition appears only with a title: "Ana mentioned you in “Plan”", otherwise "Ana
    // mentioned you".
    const std::string where =
        title.empty() ? std::string() : fmt::format(fmt::runtime(french ? " dans{}" : " in{}"), quoted);
    return fmt::format(fmt::runtime(french ? "{} vous a mentionné{}" : "{} mentioned you{}"), actor, where);
  }
  if (category == "task_due") return fmt::format(fmt::runtime(french ? "Échéance proche :{}" : "Due soon:{}"), quoted);
  if (category == "task_completed")
    return fmt::format(fmt::runtime(french ? "{} a terminé{}" : "{} completed{}"), actor, quoted);
  // A mail's title stands alone as the body, without quotation marks or actor.
  if (category == "mail_received") return !title.empty() ? title : french ? "Nouveau message" : "New email";
  return fmt::format(fmt::runtime(french ? "Nouvelle activité de {}" : "New activity from {}"), actor);
}

std::string route_for(std::string_view workspace_id, const std::string& target, const json& data) {
  // Splits at the first colon, so later colons stay in the id: "page:a:b" leads to doc "a:b". A
  // target without a colon or with an unknown prefix leads to the inbox.
  const auto colon = target.find(':');
  if (colon == std::string::npos) return fmt::format("/w/{}/inbox", workspace_id);
  const std::string prefix = target.substr(0, colon);
  const std::string rest = target.substr(colon + 1);
  if (prefix == "board") return fmt::format("/w/{}/board/{}", workspace_id, rest);
  if (prefix == "task") {
    // A task opens on its board when the data names one: "task:42" with board_id "7" in workspace
    // "w1" gives "/w/w1/board/7?task=42", otherwise "/w/w1/task/42".
    const auto board = data.is_object() ? data.find("board_id") : data.end();
    if (data.is_object() && board != data.end() && board->is_string())
      return fmt::format("/w/{}/board/{}?task={}", workspace_id, board->get_ref<const std::string&>(), rest);
    return fmt::format("/w/{}/task/{}", workspace_id, rest);
  }
  if (prefix == "page") return fmt::format("/w/{}/doc/{}", workspace_id, rest);
  if (prefix == "mail") return fmt::format("/w/{}/mail?account={}", workspace_id, rest);
  return fmt::format("/w/{}/inbox", workspace_id);
}

// Three gates in turn: the general switch, the main window not having the focus, and the
// preference for the category. An unset focus hook counts as not focused, and a category without a
// preference is let through.
bool lets_through(Service& service, const std::string& category) {
  if (!*service.notifications_enabled.lock()) return false;
  if (service.hooks.main_window_focused && service.hooks.main_window_focused()) return false;
  auto preferences = service.push_preferences.lock();
  auto found = preferences->find(category);
  return found == preferences->end() || found->second;
}

}  // namespace

std::string notification_category(std::string_view kind, std::string_view target) {
  if (kind == "mail") return "mail_received";
  if (kind == "comment") return "task_comment";
  // Every mention whose target does not start with "task:" counts as a document mention, even with
  // an empty target.
  if (kind == "mention") return target.starts_with("task:") ? "task_mention" : "doc_mention";
  if (kind == "assigned") return "task_assigned";
  if (kind == "due_soon") return "task_due";
  if (kind == "completed") return "task_completed";
  return "other";
}

std::string quote_title(bool french, std::string_view title) {
  if (title.empty()) return {};
  return fmt::format(fmt::runtime(french ? " « {} »" : " “{}”"), title);
}

NotificationRequest notification_request(const json& notification, std::string_view workspace_id, bool french) {
  const std::string kind = text_member(notification, "kind");
  const std::string target = text_member(notification, "target");
  const json& data = object_member(notification, "data");
  std::string actor = text_member(notification, "actor_name");
  if (actor.empty()) actor = french ? "Quelqu’un" : "Someone";
  const std::string title = text_member(data, "title");

  NotificationRequest request{.title = "Zelto"};
  const auto from = data.is_object() ? data.find("from") : data.end();
  // A count wins over a sender: mail data with count 3 and a `from` gives "3 new emails" under the
  // default title. Without a count, the sender becomes the title and the mail's title the body.
  if (kind == "mail" && mail_count(data)) {
    request.body = fmt::format(fmt::runtime(french ? "{} nouveaux messages" : "{} new emails"), *mail_count(data));
  } else if (kind == "mail" && data.is_object() && from != data.end() && from->is_string()) {
    request.title = from->get<std::string>();
    request.body = title;
  } else {
    request.body = generic_body(notification_category(kind, target), french, actor, title);
  }
  const auto colon = target.find(':');
  // The prefix must be exactly "task"; "tasks:1" does not match. Other kinds, such as comments,
  // get a route but no task_id.
  if (colon != std::string::npos && target.compare(0, colon, "task") == 0 && (kind == "assigned" || kind == "due_soon"))
    request.task_id = target.substr(colon + 1);
  request.route = route_for(workspace_id, target, data);
  return request;
}

void handle_ws_message(Service& service, std::string_view workspace_id, const json& message) {
  if (!message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  if (name != "NOTIFICATION") {
    // Task changes only wake the service; they show no notification themselves.
    if (name.starts_with("TASK_")) service.wake.notify_one();
    return;
  }
  // Comes before the gates, so a notification that is held back still wakes the service.
  service.wake.notify_one();
  static const json absent;
  auto member = message.find("notification");
  const json& notification = member != message.end() && member->is_object() ? *member : absent;
  const std::string category =
      notification_category(text_member(notification, "kind"), text_member(notification, "target"));
  if (!lets_through(service, category)) return;
  if (service.hooks.notify) service.hooks.notify(notification_request(notification, workspace_id, is_french()));
}

}  // namespace zelto
