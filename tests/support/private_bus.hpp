#pragma once
// A private session D-Bus for one test, and the Secret Service daemons tests run on it.
//
//   TempHome home;
//   PrivateBus bus(home);              // DBUS_SESSION_BUS_ADDRESS now points here
//   KeyringDaemon keyring(home, bus);  // a real, unlocked gnome-keyring-daemon
//
// The bus has no activatable services, so nothing starts behind a test's back. Connect to the
// bus before the code under test does: GIO keeps one session connection per process.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_home.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zelto::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon in `home` and points DBUS_SESSION_BUS_ADDRESS at it (restored by `home`).
  explicit PrivateBus(TempHome& home);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // A new connection of the caller's own; throws when it cannot connect.
  GDBusConnection* connect() const;
  // Succeeds once `name` has an owner on the bus.
  ::testing::AssertionResult wait_for_name(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// Takes `name` on the bus for `connection`, without queueing; throws when it cannot.
void request_name(GDBusConnection* connection, const std::string& name);

// A GLib main loop on a thread of its own, in which a bus double answers while the test waits.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `setup` with the loop's context as the thread default, so that connections made there
  // dispatch to it, then starts the loop's thread.
  void start(const std::function<void()>& setup);
  // Quits the loop and joins its thread; also done at destruction.
  void stop();

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// gnome-keyring-daemon with only its Secret Service, storing its files under `home`. Unlocked:
// its login keyring is created and unlocked with a test password. Otherwise it has no usable
// collection, and storing fails because no prompt can be shown.
class KeyringDaemon {
 public:
  enum class Login { unlocked, none };
  KeyringDaemon(TempHome& home, const PrivateBus& bus, Login login = Login::unlocked);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

 private:
  pid_t pid_ = -1;
};

// A Secret Service that owns "org.freedesktop.secrets" and never answers a call.
class SilentSecretService {
 public:
  explicit SilentSecretService(const PrivateBus& bus);
  ~SilentSecretService();
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  // The calls it has swallowed so far.
  std::size_t calls() const { return calls_.load(); }

 private:
  GDBusConnection* connection_ = nullptr;
  unsigned filter_ = 0;
  std::atomic<std::size_t> calls_{0};
};

// secret-tool on the current session bus. Attributes as name → value.
using SecretAttributes = std::map<std::string, std::string>;
::testing::AssertionResult store_secret(const SecretAttributes& attributes, const std::string& secret);
// The stored text byte for byte, or none when there is no such entry.
std::optional<std::string> lookup_secret(const SecretAttributes& attributes);

}  // namespace zelto::testing
