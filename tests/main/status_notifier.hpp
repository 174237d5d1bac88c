#pragma once
// A StatusNotifierWatcher double on a private session bus, and a reader of the items that
// register with it: their properties and their menu (com.canonical.dbusmenu), with clicks.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GError GError;

namespace zelto::testing {

// Where a registered item lives on the bus.
struct ItemAddress {
  std::string service;
  std::string path;
};

// Owns org.kde.StatusNotifierWatcher and reports a host as present, so that indicator
// libraries register their items instead of falling back to an XEmbed icon.
class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const PrivateBus& bus);
  ~StatusNotifierWatcher();

  ::testing::AssertionResult wait_for_item(ItemAddress* item,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, void*);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**, void*);

  LoopThread loop_;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ItemAddress> items_;
};

// One entry of an item's menu as the host sees it.
struct DbusMenuEntry {
  int id = 0;
  std::string label;  // mnemonic form: "_" marks, "__" is an underscore
  std::string type;   // "separator" or empty
  bool enabled = true;
  bool visible = true;
  int toggle_state = -1;  // -1 without a check mark, else 0 or 1
  std::vector<DbusMenuEntry> children;
};

// Reads a registered item the way a tray host does, on a connection of its own.
class StatusNotifierItem {
 public:
  StatusNotifierItem(const PrivateBus& bus, ItemAddress address);
  ~StatusNotifierItem();

  // A string or object-path property of org.kde.StatusNotifierItem; "" when it has none.
  std::string property(const std::string& name) const;
  // The menu's top-level entries (with their submenus); empty on any error.
  std::vector<DbusMenuEntry> menu() const;
  // Sends a "clicked" event to the entry with that label (searched in submenus too).
  ::testing::AssertionResult click(const std::string& label) const;
  // Polls the menu until `ready` holds.
  ::testing::AssertionResult wait_for_menu(const std::function<bool(const std::vector<DbusMenuEntry>&)>& ready,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  GDBusConnection* connection_ = nullptr;
  ItemAddress address_;
};

// The visible labels of `entries`, separators as "---".
std::vector<std::string> labels(const std::vector<DbusMenuEntry>& entries);
const DbusMenuEntry* find_entry(const std::vector<DbusMenuEntry>& entries, const std::string& label);

}  // namespace zelto::testing
