#pragma once
// A notification server double on a private session bus: owns org.freedesktop.Notifications,
// records every Notify call and emits ActionInvoked / NotificationClosed on request. It can
// list any capabilities, refuse every Notify, or work like a slow server that answers one
// Notify at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/private_bus.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GSource GSource;

namespace zelto::testing {

struct NotifyCall {
  std::uint32_t id = 0;
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // id, label, id, label, …
  std::map<std::string, std::string> hints;  // string hints only
  std::int32_t expire_timeout = 0;
};

struct NotificationServerOptions {
  std::vector<std::string> capabilities{"actions", "body"};
  // Each Notify takes this long, one after the other; zero answers at once.
  std::chrono::milliseconds notify_time{0};
  bool refuse = false;  // answer every Notify with an error
};

class NotificationServer {
 public:
  explicit NotificationServer(const PrivateBus& bus, NotificationServerOptions options = {});
  ~NotificationServer();

  ::testing::AssertionResult wait_for_calls(std::size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The Notify calls answered so far, in order.
  std::vector<NotifyCall> calls() const;
  std::size_t call_count() const;
  std::size_t capability_calls() const;
  // The most Notify calls that were waiting for their answer at one time.
  std::size_t most_outstanding() const;
  void invoke_action(std::uint32_t id, const std::string& key);
  void close(std::uint32_t id, std::uint32_t reason = 2);
  // Closes every notification it has shown, one after the other, as a user clearing the
  // history would.
  void close_all();
  // Drops its record of the calls answered so far and gives their memory back: the counts start
  // again from zero, the ids go on.
  void forget();

 private:
  void emit(const char* member, GVariant* parameters);
  void answer(GDBusMethodInvocation* invocation, NotifyCall call);
  void answer_next();
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, void*);

  NotificationServerOptions options_;
  LoopThread loop_;
  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NotifyCall> calls_;
  std::size_t capability_calls_ = 0;
  std::deque<std::pair<GDBusMethodInvocation*, NotifyCall>> outstanding_;
  std::size_t most_outstanding_ = 0;
  // Only the loop's thread touches these.
  std::uint32_t next_id_ = 0;
  GSource* timer_ = nullptr;
};

}  // namespace zelto::testing
