#pragma once
// The desktop portal's GlobalShortcuts interface on a private session bus, as the standard
// describes it: CreateSession and BindShortcuts answer with a request path, then a Response
// signal on it; `activate` sends Activated as a pressed key would. Records what it was sent.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_double.hpp"

namespace zelto::testing {

struct PortalCall {
  std::string method;                         // "CreateSession", "BindShortcuts"
  std::map<std::string, std::string> options;  // string options only
};

struct BoundShortcut {
  std::string id;
  std::string description;
  std::string preferred_trigger;
  bool operator==(const BoundShortcut&) const = default;
};

class PortalDouble {
 public:
  explicit PortalDouble(const PrivateBus& bus);

  // The codes of the next Responses; 0 is success, 1 cancelled, 2 another failure.
  void set_create_response(std::uint32_t code);
  void set_bind_response(std::uint32_t code);
  // The session handle CreateSession answers, in place of the one its token gives.
  void set_session_handle(std::string handle);
  // Sends the handle as a string, as some portals do, instead of an object path.
  void set_session_handle_as_string(bool as_string);

  ::testing::AssertionResult wait_for_calls(std::size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<PortalCall> calls() const;
  std::vector<BoundShortcut> bound() const;
  std::optional<std::string> parent_window() const;

  // Activated for the last session, to its owner.
  void activate(const std::string& id);

 private:
  void on_call(const char* sender, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PortalCall> calls_;
  std::vector<BoundShortcut> bound_;
  std::optional<std::string> parent_window_;
  std::uint32_t create_code_ = 0, bind_code_ = 0;
  std::optional<std::string> session_override_;
  bool handle_as_string_ = false;
  std::string session_, session_owner_;
  std::unique_ptr<BusDouble> double_;  // last: its thread stops before the rest goes
};

}  // namespace zelto::testing
