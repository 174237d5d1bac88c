/*
 * Lets a test follow a notification from the client's call to the user's response:
 * wait_for_calls() blocks until enough have arrived, calls() gives their ids, and invoke_action()
 * or close() answers one of them. Recording happens on the loop's thread, so calls_ is guarded by
 * mutex_.
 */
#pragma once
// A notification server double on a private session bus: owns org.freedesktop.Notifications,
// records every Notify call and emits ActionInvoked / NotificationClosed on request.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/private_bus.hpp"

// Declared here so that users of this header need not include GIO.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace zelto::testing {

struct NotifyCall {
  // Assigned by the server when it records the call, not sent by the client.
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

class NotificationServer {
 public:
  explicit NotificationServer(const PrivateBus& bus);
  ~NotificationServer();

  ::testing::AssertionResult wait_for_calls(std::size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Returns a copy, which stays unchanged while further calls arrive.
  std::vector<NotifyCall> calls() const;
  void invoke_action(std::uint32_t id, const std::string& key);
  void close(std::uint32_t id, std::uint32_t reason = 2);

 private:
  void emit(const char* member, GVariant* parameters);
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, void*);

  LoopThread loop_;
  GDBusConnection* connection_ = nullptr;
  // Mutable because calls() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NotifyCall> calls_;
};

}  // namespace zelto::testing
