/*
 * Checks how a server notification becomes a desktop notification and when it is shown. The first
 * half feeds JSON to notification_request and its helpers and compares title, body, route, task
 * and category, in English and French. The second half passes whole realtime messages to
 * handle_ws_message and looks at two results: the wake signal of the service and the notifications
 * recorded by the hooks. The two are independent, because a message can wake the service while its
 * notification is suppressed.
 */
#include "service/notification_texts.hpp"

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "service/service.hpp"
#include "service_fixture.hpp"

namespace zelto::testing {
namespace {

using nlohmann::json;

// One row of the table below. Rows are filled by position, so a new field has to go last and have
// a default, as french_title does, or the existing rows would shift.
struct TextCase {
  const char* name;
  const char* notification;  // the "notification" member
  const char* english_title;
  const char* english_body;
  const char* french_body;
  const char* route;
  // No value and an empty text are different results: a due_soon target of "task:" yields "",
  // while a comment yields no task even though its target names one.
  std::optional<std::string> task_id;
  const char* french_title = nullptr;  // when it differs from the English one
};
// GoogleTest finds this overload through the namespace of TextCase, so it must stay beside it.
// Failures then show the row's name instead of the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class NotificationTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(NotificationTexts, give_title_body_route_and_task_in_both_languages) {
  const auto& c = GetParam();
  const json notification = json::parse(c.notification);
  // "W" is the workspace id, which reappears in the expected routes as /w/W; the last argument
  // chooses French.
  const auto english = notification_request(notification, "W", false);
  EXPECT_EQ(english.title, c.english_title);
  EXPECT_EQ(english.body, c.english_body);
  EXPECT_EQ(english.route, c.route);
  EXPECT_EQ(english.task_id, c.task_id);
  const auto french = notification_request(notification, "W", true);
  EXPECT_EQ(french.title, c.french_title ? c.french_title : c.english_title);
  EXPECT_EQ(french.body, c.french_body);
  EXPECT_EQ(french.route, c.route);
}

// Rows differ in small details that decide the result. A board_id given as the text "7" leads to
// /board/7?task=42, but the number 7 is ignored and the route is /task/42. An empty actor_name
// counts like a missing one and becomes "Someone". For mail, the account is everything after the
// first colon, so mail:abc:def gives abc:def. A count of 0 is a valid count, whereas -1 falls back
// to sender and title, and 2.0 is not taken as a whole number.
INSTANTIATE_TEST_SUITE_P(Cases, NotificationTexts, ::testing::Values(
    TextCase{"assigned_with_text_board", R"({"kind":"assigned","target":"task:42","actor_name":"Alice",
        "data":{"title":"Report","board_id":"7"}})", "Zelto", "Alice assigned you “Report”",
        "Alice vous a assigné « Report »",
        "/w/W/board/7?task=42", "42"},
    TextCase{"assigned_with_numeric_board", R"({"kind":"assigned","target":"task:42","actor_name":"Alice",
        "data":{"board_id":7}})", "Zelto", "Alice assigned you", "Alice vous a assigné", "/w/W/task/42", "42"},
    TextCase{"comment_has_no_task", R"({"kind":"comment","target":"task:42","actor_name":"Bob","data":{"title":"R"}})",
        "Zelto", "Bob commented on “R”", "Bob a commenté « R »", "/w/W/task/42", std::nullopt},
    TextCase{"mention_on_a_task", R"({"kind":"mention","target":"task:12","actor_name":"Alice","data":{"title":"Report"}})",
        "Zelto", "Alice mentioned you in “Report”", "Alice vous a mentionné dans « Report »", "/w/W/task/12", std::nullopt},
    TextCase{"mention_on_a_page_without_title", R"({"kind":"mention","target":"page:7"})", "Zelto",
        "Someone mentioned you", "Quelqu’un vous a mentionné", "/w/W/doc/7", std::nullopt},
    TextCase{"due_soon", R"({"kind":"due_soon","target":"task:5","data":{"title":"Report"}})", "Zelto",
        "Due soon: “Report”", "Échéance proche : « Report »", "/w/W/task/5", "5"},
    TextCase{"due_soon_without_title_and_empty_id", R"({"kind":"due_soon","target":"task:"})", "Zelto", "Due soon:",
        "Échéance proche :", "/w/W/task/", ""},
    TextCase{"completed", R"({"kind":"completed","target":"board:3","actor_name":"","data":{"title":"X"}})", "Zelto",
        "Someone completed “X”", "Quelqu’un a terminé « X »", "/w/W/board/3", std::nullopt},
    TextCase{"mail_count_zero", R"({"kind":"mail","target":"mail:abc:def","data":{"count":0,"from":"Bob"}})", "Zelto",
        "0 new emails", "0 nouveaux messages", "/w/W/mail?account=abc:def", std::nullopt},
    TextCase{"mail_negative_count_uses_sender", R"({"kind":"mail","target":"mail:a","data":{"count":-1,"from":"Bob","title":"Hi"}})",
        "Bob", "Hi", "Hi", "/w/W/mail?account=a", std::nullopt},
    TextCase{"mail_fractional_count_is_no_count", R"({"kind":"mail","data":{"count":2.0}})", "Zelto", "New email",
        "Nouveau message", "/w/W/inbox", std::nullopt},
    TextCase{"mail_titled", R"({"kind":"mail","target":"x:1","data":{"title":"Invoice"}})", "Zelto", "Invoice",
        "Invoice", "/w/W/inbox", std::nullopt},
    TextCase{"unknown_kind", R"({"kind":"","target":"inbox","actor_name":"Eve"})", "Zelto", "New activity from Eve",
        "Nouvelle activité de Eve", "/w/W/inbox", std::nullopt},
    TextCase{"no_notification_at_all", "null", "Zelto", "New activity from Someone", "Nouvelle activité de Quelqu’un",
        "/w/W/inbox", std::nullopt}));

TEST(NotificationCategory, follows_kind_and_target) {
  EXPECT_EQ(notification_category("mention", "task:12"), "task_mention");
  EXPECT_EQ(notification_category("mention", "page:7"), "doc_mention");
  // The colon is part of the test: "task" without it is not a task target.
  EXPECT_EQ(notification_category("mention", "task"), "doc_mention");
  EXPECT_EQ(notification_category("mail", ""), "mail_received");
  EXPECT_EQ(notification_category("due_soon", ""), "task_due");
  // Kinds are compared with case, so "Assigned" is not "assigned".
  EXPECT_EQ(notification_category("Assigned", ""), "other");
  // An empty title gives no quotation marks at all, which is why a due_soon without a title reads
  // "Due soon:".
  EXPECT_EQ(quote_title(true, ""), "");
}

// handle_ws_message with a service and no network.
class WsMessages : public ::testing::Test {
 protected:
  bool woken() { return runtime::block_on(service->wake.wait_for(std::chrono::milliseconds(1))); }
  void handle(const char* message) { handle_ws_message(*service, "W", json::parse(message)); }

  // Must be declared before service, whose initializer passes it to the hooks; members are
  // initialized in order of declaration.
  std::shared_ptr<HookRecord> record = std::make_shared<HookRecord>();
  std::shared_ptr<Service> service = make_service(nullptr, recording_hooks(record), true);
};

constexpr const char* kComment = R"({"type":"NOTIFICATION","notification":{"kind":"comment","target":"task:1"}})";
constexpr const char* kMention = R"({"type":"NOTIFICATION","notification":{"kind":"mention","target":"task:1"}})";

TEST_F(WsMessages, task_types_wake_without_notification_and_others_do_nothing) {
  handle(R"({"type":"TASK_UPDATED"})");
  EXPECT_TRUE(woken());
  // Near misses and wrong shapes: lower case, TASK without a suffix, a number as type, and
  // messages that are not objects. They must be ignored without an error or a wake.
  for (const char* nothing : {R"({"type":"task_updated"})", R"({"type":"TASK"})", R"({"type":1})", "[]", "7"}) {
    handle(nothing);
    EXPECT_FALSE(woken()) << nothing;
  }
  EXPECT_TRUE(record->notifications().empty());
}

TEST_F(WsMessages, notifications_off_or_a_focused_window_still_wake) {
  *service->notifications_enabled.lock() = false;
  handle(kComment);
  EXPECT_TRUE(woken());
  *service->notifications_enabled.lock() = true;
  // With notifications on again, the focused window alone has to hold this one back. The same
  // message shows once the focus is gone, which proves that the earlier silence came from the
  // settings.
  record->focused = true;
  handle(kComment);
  EXPECT_TRUE(woken());
  EXPECT_TRUE(record->notifications().empty());
  record->focused = false;
  handle(kComment);
  EXPECT_EQ(record->notifications().size(), 1u);
}

// Preferences go by category, not by message type: both messages concern task:1, but one falls
// under task_comment and the other under task_mention.
TEST_F(WsMessages, push_preferences_silence_single_categories) {
  *service->push_preferences.lock() = {{"task_comment", false}, {"task_mention", true}};
  handle(kComment);
  EXPECT_TRUE(record->notifications().empty());
  handle(kMention);
  ASSERT_EQ(record->notifications().size(), 1u);
  EXPECT_EQ(record->notifications()[0].body, "Someone mentioned you");
}

}  // namespace
}  // namespace zelto::testing
