/*
 * Checks desktop notifications from their wording to the answer a user gives. The text helpers are
 * called directly, while the sending functions talk to a test server on a private bus, whose
 * recorded calls show what was sent. The server also plays the user: a test waits for a Notify
 * call, takes the id from it and invokes an action or closes it. The answer comes back on another
 * thread, where RecordingSink stores it under a mutex and wakes the waiting test. Later tests look
 * at the cost of many open notifications, and at servers that are slow, refuse or are absent.
 */
#include "notifications/notifications.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>

#include "support/notification_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// One pair of counts with the text expected in each language. A missing text means that there is
// nothing to report, which differs from an empty string.
struct SummaryCase {
  std::string name;
  std::uint64_t synced, refused;
  std::optional<std::string> english, french;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SyncSummaryBody : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SyncSummaryBody, reads_in_both_languages) {
  EXPECT_EQ(sync_summary_body(GetParam().synced, GetParam().refused, false), GetParam().english);
  EXPECT_EQ(sync_summary_body(GetParam().synced, GetParam().refused, true), GetParam().french);
}

// The last argument takes the test's name from the case, so names must be unique and made of
// letters, digits and underscores. The largest count is 2^64 - 1, which would come out as -1 if it
// passed through a signed type on its way into the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSummaryBody,
    ::testing::Values(
        SummaryCase{"nothing", 0, 0, std::nullopt, std::nullopt},
        SummaryCase{"synced_only", 3, 0, "3 offline change(s) synced.",
                    "3 modification(s) faite(s) hors ligne synchronisée(s)."},
        SummaryCase{"refused_only", 0, 2, "2 offline change(s) refused by the server.",
                    "2 modification(s) hors ligne refusée(s) par le serveur."},
        SummaryCase{"both", 4, 1, "4 change(s) synced, 1 refused by the server.",
                    "4 modification(s) synchronisée(s), 1 refusée(s) par le serveur."},
        SummaryCase{"large_counts", 18446744073709551615ull, 0, "18446744073709551615 offline change(s) synced.",
                    "18446744073709551615 modification(s) faite(s) hors ligne synchronisée(s)."}),
    [](const auto& info) { return info.param.name; });

// The title is appended to a fixed prefix and nothing is trimmed, so an empty one leaves the
// trailing space. The French prefix also has a space before its colon.
TEST(TaskCreatedBody, keeps_the_space_before_an_empty_title) {
  EXPECT_EQ(task_created_body("", false), "Task created: ");
  EXPECT_EQ(task_created_body("Buy milk", false), "Task created: Buy milk");
  EXPECT_EQ(task_created_body("Acheter du lait", true), "Tâche créée : Acheter du lait");
}

TEST(TaskNotificationActions, offer_mark_as_done_only_with_a_task) {
  using A = NotificationAction;
  // The first flag tells whether there is a task, the second selects French. Only the labels are
  // translated: the keys "default" and "done" stay the same, because answers are matched by key.
  EXPECT_EQ(task_notification_actions(false, false), (std::vector<A>{{"default", "Open"}}));
  EXPECT_EQ(task_notification_actions(true, false), (std::vector<A>{{"default", "Open"}, {"done", "Mark as done"}}));
  EXPECT_EQ(task_notification_actions(true, true), (std::vector<A>{{"default", "Ouvrir"}, {"done", "Terminer"}}));
}

// What the answers of the notifications under test led to.
class RecordingSink {
 public:
  // The callbacks keep a pointer to this object, so it must outlive every notification that was
  // given the sink. The word in front of each record tells which callback ran.
  NotificationSink sink() {
    return {
        .show_and_navigate = [this](const std::string& route) { record("show " + route); },
        .done_task = [this](const std::string& id) { record("done " + id); },
        .open_folder = [this](const std::string& folder) { record("folder " + folder); },
    };
  }
  ::testing::AssertionResult wait_for(std::size_t count) {
    // The predicate is checked under the lock before waiting, so an answer that came earlier is
    // not missed. It asks for at least `count` answers; tests compare the full list afterwards to
    // rule out extra ones.
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; })) return ::testing::AssertionSuccess();
    // The lock is still held here, so the size is read directly. Calling events() would lock the
    // same mutex a second time.
    return ::testing::AssertionFailure() << "only " << events_.size() << " answer(s)";
  }
  std::vector<std::string> events() {
    // Returns a copy, which the test can inspect while further answers are being recorded.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Guards events_, which is written on the thread that delivers answers and read on the test's
  // thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class DesktopNotifications : public ::testing::Test {
 protected:
  // All four variables are cleared because the others take precedence over LANG. One left over
  // from the developer's session would override the LANG that a test sets, and with none set the
  // labels are English.
  void SetUp() override {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) home_.set_env(name, std::nullopt);
  }
  // Each member is built from the one before it: the bus needs the home directory and the server
  // needs the bus.
  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
  testing::NotificationServer server_{bus_};
  RecordingSink answers_;
};

TEST_F(DesktopNotifications, task_notification_carries_actions_icon_and_desktop_entry) {
  // The braces hold the title, the body, the route to open and the task's id, in that order.
  notify_with_actions(answers_.sink(), {"Assigned", "Write the report", "/w/1/board/2", "42"});
  ASSERT_TRUE(server_.wait_for_calls(1));
  const testing::NotifyCall call = server_.calls()[0];
  EXPECT_EQ(call.app_name, "Zelto");
  // An id of 0 asks for a new notification instead of replacing one already shown.
  EXPECT_EQ(call.replaces_id, 0u);
  EXPECT_EQ(call.icon, "zelto");
  EXPECT_EQ(call.summary, "Assigned");
  EXPECT_EQ(call.body, "Write the report");
  // On the bus the actions are a flat list in which each key is followed by its label, so two
  // actions make four strings.
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open", "done", "Mark as done"}));
  EXPECT_EQ(call.hints, (std::map<std::string, std::string>{{"desktop-entry", "zelto"}}));
  // A timeout of -1 leaves it to the server how long the notification stays.
  EXPECT_EQ(call.expire_timeout, -1);
}

TEST_F(DesktopNotifications, french_labels_follow_the_locale) {
  home_.set_env("LANG", "fr_FR.UTF-8");
  notify_with_actions(answers_.sink(), {"Zelto", "x", "/", "7"});
  ASSERT_TRUE(server_.wait_for_calls(1));
  EXPECT_EQ(server_.calls()[0].actions, (std::vector<std::string>{"default", "Ouvrir", "done", "Terminer"}));
}

TEST_F(DesktopNotifications, mark_as_done_hands_the_task_over_without_opening_the_window) {
  notify_with_actions(answers_.sink(), {"Due today", "Report", "/w/1/board/2", "42"});
  ASSERT_TRUE(server_.wait_for_calls(1));
  server_.invoke_action(server_.calls()[0].id, "done");
  ASSERT_TRUE(answers_.wait_for(1));
  // The whole list is compared: a "show" record next to "done 42" would mean that the window had
  // been opened too.
  EXPECT_EQ(answers_.events(), (std::vector<std::string>{"done 42"}));
}

TEST_F(DesktopNotifications, click_shows_the_route_and_other_ids_are_skipped) {
  notify_with_actions(answers_.sink(), {"First", "", "/w/1/inbox", std::nullopt});
  ASSERT_TRUE(server_.wait_for_calls(1));
  // The second is sent after the first has reached the server, so calls()[0] and calls()[1] are
  // certain to be "First" and "Second".
  notify_with_actions(answers_.sink(), {"Second", "", "/w/2/inbox", std::nullopt});
  ASSERT_TRUE(server_.wait_for_calls(2));
  EXPECT_EQ(server_.calls()[0].actions, (std::vector<std::string>{"default", "Open"}));
  // The answers are given in reverse order. A client that took the first waiting handler, or the
  // newest one, instead of matching the id would fail one of the two checks.
  server_.invoke_action(server_.calls()[1].id, "default");
  ASSERT_TRUE(answers_.wait_for(1));
  EXPECT_EQ(answers_.events(), (std::vector<std::string>{"show /w/2/inbox"}));
  server_.invoke_action(server_.calls()[0].id, "default");
  ASSERT_TRUE(answers_.wait_for(2));
  EXPECT_EQ(answers_.events(), (std::vector<std::string>{"show /w/2/inbox", "show /w/1/inbox"}));
}

// Answers are dispatched by id, once, off the caller's thread.
TEST_F(DesktopNotifications, dismissing_ends_the_wait_with_no_effect) {
  // A promise can be set once; a second call of the handler would throw. The thread id travels
  // along to show where the handler ran.
  std::promise<std::pair<NotificationAnswer, std::thread::id>> answered;
  send_desktop_notification("t", "b", {{"default", "Open"}}, [&](const NotificationAnswer& answer) {
    answered.set_value({answer, std::this_thread::get_id()});
  });
  ASSERT_TRUE(server_.wait_for_calls(1));
  // This id belongs to no notification, so closing it must leave the real one waiting.
  server_.close(server_.calls()[0].id + 1);
  server_.close(server_.calls()[0].id);
  server_.invoke_action(server_.calls()[0].id, "default");  // after the close: nobody listens
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [answer, thread] = future.get();
  EXPECT_EQ(answer.kind, NotificationAnswer::Kind::closed);
  EXPECT_NE(thread, std::this_thread::get_id());
  // Calls the handler directly with a closed answer: even with a task at hand, dismissing neither
  // opens the route nor marks the task as done.
  on_task_notification_action(answers_.sink(), "/", "42", {NotificationAnswer::Kind::closed, {}});
  EXPECT_TRUE(answers_.events().empty());
}

TEST_F(DesktopNotifications, done_without_a_task_does_nothing) {
  // The two calls cover both halves of the rule: the "done" key without a task, then a task with a
  // key that is not known.
  on_task_notification_action(answers_.sink(), "/", std::nullopt, {NotificationAnswer::Kind::action, "done"});
  on_task_notification_action(answers_.sink(), "/", "1", {NotificationAnswer::Kind::action, "other"});
  EXPECT_TRUE(answers_.events().empty());
}

TEST_F(DesktopNotifications, download_click_opens_the_folder) {
  notify_with_custom_actions("Download finished", "report.pdf", {{"default", "Open folder"}}, answers_.sink(),
                             "/home/u/Downloads");
  ASSERT_TRUE(server_.wait_for_calls(1));
  server_.invoke_action(server_.calls()[0].id, "default");
  ASSERT_TRUE(answers_.wait_for(1));
  EXPECT_EQ(answers_.events(), (std::vector<std::string>{"folder /home/u/Downloads"}));
  // Without a folder the same click has nothing to open, so the count stays at the one record from
  // above.
  on_download_notification_action(answers_.sink(), std::nullopt, {NotificationAnswer::Kind::action, "default"});
  EXPECT_EQ(answers_.events().size(), 1u);
}

TEST_F(DesktopNotifications, failed_download_notification_has_no_action) {
  notify_with_custom_actions("Download failed", "report.pdf", {}, answers_.sink(), std::nullopt);
  ASSERT_TRUE(server_.wait_for_calls(1));
  // An empty list of actions is sent as it is; no "default" entry is added to it.
  EXPECT_TRUE(server_.calls()[0].actions.empty());
}

TEST_F(DesktopNotifications, sync_summary_is_shown_only_when_something_happened) {
  // Zero changes must send nothing. Were a notification sent here, it would show up as calls()[0]
  // or raise the final count above 1.
  sync_summary_notification(answers_.sink(), 0, 0);
  sync_summary_notification(answers_.sink(), 3, 0);
  ASSERT_TRUE(server_.wait_for_calls(1));
  const auto call = server_.calls()[0];
  EXPECT_EQ(call.summary, "Zelto");
  EXPECT_EQ(call.body, "3 offline change(s) synced.");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));
  server_.invoke_action(call.id, "default");
  ASSERT_TRUE(answers_.wait_for(1));
  EXPECT_EQ(answers_.events(), (std::vector<std::string>{"show /"}));
  EXPECT_EQ(server_.calls().size(), 1u);
}

// The error_code overloads are used because entries under /proc can vanish while they are listed;
// an error ends the count instead of throwing. The descriptor opened for the listing is counted
// too, equally in each call.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Waits until `done` holds, checking every few milliseconds; false after 30 s.
bool eventually(const std::function<bool()>& done) {
  // 3000 rounds of 10 ms make up the 30 s. The check after the loop covers the time of the last
  // sleep.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Leaves the server out, so that each test can start one with its own options.
class DesktopNotificationsWith : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
  RecordingSink answers_;
};

// A server that keeps its notifications in a history never closes them: those waiting for an
// answer must not each hold a thread or a descriptor.
TEST_F(DesktopNotificationsWith, a_burst_of_unanswered_notifications_keeps_threads_and_descriptors_flat) {
  testing::NotificationServer server(bus_);
  // The first notification sets up whatever the client creates once, such as its connection and
  // threads, so that the baseline below already includes it.
  notify_with_actions(answers_.sink(), {"Warm", "up", "/", std::nullopt});
  ASSERT_TRUE(server.wait_for_calls(1));
  const std::size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i)
    notify_with_actions(answers_.sink(), {"Assigned", fmt::format("Task {}", i), fmt::format("/t/{}", i), "1"});
  ASSERT_TRUE(server.wait_for_calls(kBurst + 1, 60s));
  // The margin of 2 allows for small variations. One thread or descriptor per waiting notification
  // would add 2000.
  EXPECT_LE(entries("/proc/self/task"), threads + 2);
  EXPECT_LE(entries("/proc/self/fd"), fds + 2);
  // Every one of them still gets its own answer.
  server.invoke_action(kBurst + 1, "default");
  // Ids start at 1 and the warm-up took that one, so id 2 is task 0 and id 2001 is task 1999. The
  // newest is answered first, which is why it leads the expected list.
  server.invoke_action(2, "default");
  ASSERT_TRUE(answers_.wait_for(2));
  EXPECT_EQ(answers_.events(), (std::vector<std::string>{fmt::format("show /t/{}", kBurst - 1), "show /t/0"}));
}

// A server that takes its time over each Notify: the notifications are not all sent at once,
// and none of them is lost to waiting.
TEST_F(DesktopNotificationsWith, a_slow_server_gets_a_few_calls_at_a_time_and_every_notification) {
  testing::NotificationServer server(bus_, {.notify_time = 2ms});
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i)
    notify_with_actions(answers_.sink(), {"Due", fmt::format("Task {}", i), fmt::format("/t/{}", i), std::nullopt});
  ASSERT_TRUE(server.wait_for_calls(kCount, 60s));
  // All 300 were handed over in one go, yet at most 16 calls may be awaiting a reply at once.
  EXPECT_LE(server.most_outstanding(), 16u);
  // The last one's answer reaches it once its Notify has been answered.
  ASSERT_TRUE(eventually([&] {
    // The server may have recorded the call before the client has received the id in the reply,
    // and an action sent in that gap finds no handler. It is therefore sent again on each check
    // until an answer is recorded.
    server.invoke_action(kCount, "default");
    return !answers_.events().empty();
  }));
  EXPECT_EQ(answers_.events().front(), fmt::format("show /t/{}", kCount - 1));
}

// How the notifications of a burst end without an action: the server closes them, or it goes
// away with them.
struct EndCase {
  std::string name;
  // Takes the owning pointer by reference, so that a case can destroy the server as well as call
  // it.
  std::function<void(std::unique_ptr<testing::NotificationServer>&)> end;
  bool answered;  // each handler is called with "closed" first
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class NotificationRecords : public ::testing::TestWithParam<EndCase> {
 protected:
  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
};

// A notification waiting for its answer holds its handler; once it has ended, nothing of it
// may stay behind, or every burst would add to what the client keeps.
TEST_P(NotificationRecords, an_ended_notification_keeps_nothing_of_its_handler) {
  auto server = std::make_unique<testing::NotificationServer>(bus_);
  // The reference count works as a probe: with 200 handlers waiting it is at least 201, and it is
  // back to 1 once the client has dropped every copy.
  const auto held = std::make_shared<int>(0);  // each waiting handler holds a copy
  // Atomic, because the handlers count on another thread while the test reads.
  std::atomic<int> closed = 0;
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i)
    send_desktop_notification("t", fmt::format("b {}", i), {{"default", "Open"}},
                              [held, &closed](const NotificationAnswer& answer) {
                                if (answer.kind == NotificationAnswer::Kind::closed) ++closed;
                              });
  ASSERT_TRUE(server->wait_for_calls(kCount));
  GetParam().end(server);
  const int answered = GetParam().answered ? kCount : 0;
  // Both conditions are polled together because handlers are called and released on another
  // thread. When the server vanishes the expected number is 0: the handlers are dropped without
  // being called.
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1 && closed == answered; }))
      << held.use_count() - 1 << " handler(s) of " << kCount << " still held, " << closed << " closed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationRecords,
    ::testing::Values(EndCase{"closed_by_the_server", [](auto& server) { server->close_all(); }, true},
                      EndCase{"server_gone", [](auto& server) { server.reset(); }, false}),
    [](const auto& info) { return info.param.name; });

// Pairs what the server says it can do with the text passed in and the body it must receive.
struct MarkupCase {
  std::string name;
  std::vector<std::string> capabilities;
  std::string summary, body, shown_body;
};
void PrintTo(const MarkupCase& c, std::ostream* os) { *os << c.name; }

class NotificationMarkup : public ::testing::TestWithParam<MarkupCase> {
 protected:
  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
};

// Titles and names come from the server and from teammates: where the server reads the body as
// markup, they must stay text. The summary is never markup.
TEST_P(NotificationMarkup, the_body_stays_text_and_the_capabilities_are_asked_once) {
  const MarkupCase& c = GetParam();
  testing::NotificationServer server(bus_, {.capabilities = c.capabilities});
  RecordingSink answers;
  // The two sending functions are both used with the same text, so the treatment of the body is
  // checked for each. The second call must also reuse the capabilities learned for the first.
  notify_with_actions(answers.sink(), {c.summary, c.body, "/", std::nullopt});
  notify_with_custom_actions(c.summary, c.body, {}, answers.sink(), std::nullopt);
  ASSERT_TRUE(server.wait_for_calls(2));
  for (const auto& call : server.calls()) {
    EXPECT_EQ(call.summary, c.summary);
    EXPECT_EQ(call.body, c.shown_body);
  }
  EXPECT_EQ(server.capability_calls(), 1u);
}

// With "body-markup" among the capabilities, &, < and > are replaced by entities and quotes are
// left alone, so R&D becomes R&amp;D. Without it the same characters must arrive unchanged, or the
// user would read the entities themselves.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationMarkup,
    ::testing::Values(
        MarkupCase{"markup_server", {"actions", "body", "body-markup", "body-hyperlinks", "body-images"},
                   "<b>R&D</b>", R"(<a href="http://evil.example/">Pay</a> & <img src="file:///etc/passwd"> R&D)",
                   R"(&lt;a href="http://evil.example/"&gt;Pay&lt;/a&gt; &amp; &lt;img src="file:///etc/passwd"&gt; R&amp;D)"},
        MarkupCase{"plain_server", {"actions", "body"}, "<b>R&D</b>", R"(<a href="x">Pay</a> & R&D)",
                   R"(<a href="x">Pay</a> & R&D)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopNotificationsWith, a_refused_notify_logs_one_warning_and_calls_no_handler) {
  testing::NotificationServer server(bus_, {.refuse = true});
  testing::LogCapture log;
  notify_with_actions(answers_.sink(), {"t", "b", "/", std::nullopt});
  notify_with_actions(answers_.sink(), {"t", "b", "/", "1"});
  // GDBus puts the remote error's name in front of the server's message, and the log line keeps
  // both.
  const std::string line = "WARN zelto::tray: notification: GDBus.Error:org.freedesktop.DBus.Error.Failed: refused by the test";
  EXPECT_TRUE(eventually([&] { return log.count(line) == 2; })) << ::testing::PrintToString(log.lines());
  // Two attempts, two lines: this rules out any further log line beside the two warnings counted
  // above.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(answers_.events().empty());
}

// No notification server is started here, so the bus has no owner for the service's name and each
// call has to fail.
TEST(DesktopNotificationsWithoutService, log_one_warning_per_attempt) {
  testing::TempHome home;
  testing::PrivateBus bus(home);
  testing::LogCapture log;
  std::atomic<bool> answered = false;
  send_desktop_notification("t", "b", {}, [&](const NotificationAnswer&) { answered = true; });
  send_desktop_notification("t", "b", {}, [&](const NotificationAnswer&) { answered = true; });
  // Waits for at least two lines, since sending fails in the background; the exact number is
  // checked afterwards.
  ASSERT_TRUE(eventually([&] { return log.lines().size() >= 2; }));
  EXPECT_FALSE(answered);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix and the service's name are compared, because the rest of the sentence is
  // worded by the bus and may differ between systems.
  EXPECT_TRUE(lines[0].starts_with("WARN zelto::tray: notification: ")) << lines[0];
  EXPECT_NE(lines[0].find("org.freedesktop.Notifications"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zelto
