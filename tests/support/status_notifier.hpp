#pragma once
// A StatusNotifierWatcher double on a private session bus, and a reader of the items that
// register with it: their properties and their menu (com.canonical.dbusmenu), with clicks.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Owns org.kde.StatusNotifierWatcher and reports a host as present, so that items register
// with it instead of falling back to an XEmbed icon. One that refuses answers every
// registration with an error, as a watcher that rejects the item does.
class StatusNotifierWatcher {
 public:
  enum class Answer { accept, refuse };
  explicit StatusNotifierWatcher(const PrivateBus& bus, Answer answer = Answer::accept);
  ~StatusNotifierWatcher();

  ::testing::AssertionResult wait_for_item(ItemAddress* item,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for `n` calls of RegisterStatusNotifierItem, accepted or refused.
  ::testing::AssertionResult wait_for_registrations(std::size_t n,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, void*);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**, void*);

  LoopThread loop_;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  std::size_t registrations_ = 0;
  std::vector<ItemAddress> items_;
};

// One IconPixmap entry: ARGB32, network byte order.
struct Pixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// The ToolTip property: (icon name, icon pixmaps, title, body).
struct Tooltip {
  std::string icon_name;
  std::vector<Pixmap> icon;
  std::string title;
  std::string body;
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
  // A boolean property; false when it has none.
  bool flag(const std::string& name) const;
  std::vector<Pixmap> pixmaps(const std::string& name = "IconPixmap") const;
  Tooltip tooltip() const;
  // The menu's top-level entries (with their submenus); empty on any error.
  std::vector<DbusMenuEntry> menu() const;
  // Sends a "clicked" event to the entry with that label (searched in submenus too).
  ::testing::AssertionResult click(const std::string& label) const;
  // Polls the menu until `ready` holds.
  ::testing::AssertionResult wait_for_menu(const std::function<bool(const std::vector<DbusMenuEntry>&)>& ready,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  // The property's value, or null.
  GVariant* get(const std::string& name) const;

  GDBusConnection* connection_ = nullptr;
  ItemAddress address_;
};

// Pixels of the unread dot's red (229, 72, 77, opaque) in `pixmap`.
int red_pixels(const Pixmap& pixmap);

// The visible labels of `entries`, separators as "---".
std::vector<std::string> labels(const std::vector<DbusMenuEntry>& entries);
const DbusMenuEntry* find_entry(const std::vector<DbusMenuEntry>& entries, const std::string& label);

}  // namespace zelto::testing
