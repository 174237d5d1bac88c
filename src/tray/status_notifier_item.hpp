#pragma once
// The tray item as a StatusNotifier host sees it: org.kde.StatusNotifierItem under a bus name of
// its own, registered with org.kde.StatusNotifierWatcher whenever some process owns that name
// (a panel that restarts takes the item back). Main thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "tray/tray_icon_image.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GError GError;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace zelto {

class NotifierItem {
 public:
  // Told true once a watcher took the item, false when the watcher refused it or left the bus
  // (nothing then shows the item).
  using HostedHandler = std::function<void(bool hosted)>;

  NotifierItem(GDBusConnection* bus, const std::string& id, const std::string& title, const std::string& menu_path,
               HostedHandler on_hosted);
  ~NotifierItem();
  NotifierItem(const NotifierItem&) = delete;
  NotifierItem& operator=(const NotifierItem&) = delete;

  // The icon and the tooltip's title; hosts are told only when they change.
  void set_icon(const TrayImage& image);
  void set_tooltip(const std::string& title);

  const std::string& bus_name() const { return bus_name_; }

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, void*);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GError**, void*);
  static void on_watcher(GDBusConnection*, const char*, const char*, void*);
  static void on_no_watcher(GDBusConnection*, const char*, void*);
  static void on_registered(GObject*, GAsyncResult*, void*);
  void emit(const char* signal);
  GVariant* tooltip_value() const;

  GDBusConnection* bus_;
  std::string id_, title_, menu_path_, tooltip_, bus_name_;
  HostedHandler on_hosted_;
  TrayImage image_;
  GVariant* pixmaps_ = nullptr;  // IconPixmap, built once per picture
  unsigned object_ = 0;
  unsigned name_ = 0;
  unsigned watch_ = 0;
  GCancellable* registering_ = nullptr;
  bool refusal_logged_ = false;
};

}  // namespace zelto
