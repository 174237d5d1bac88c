#pragma once
// The tray icon: a StatusNotifierItem made by the app-indicator library, which is loaded at
// run time (Ayatana's first, then the original), so the client also runs where neither is
// installed. Main thread only.
//
// The library shows icons by name from a directory: each picture is written as a PNG of a
// fresh name into a private runtime directory, so the desktop reloads it, and the previous
// file is removed.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "tray/tray_icon_image.hpp"

namespace zelto {

struct IndicatorLibrary;

class TrayIcon {
 public:
  // The error text when no library loads or the first picture cannot be written.
  // Takes `menu` (sinking a floating reference).
  static std::variant<std::shared_ptr<TrayIcon>, std::string> create(const std::string& id, const TrayImage& icon,
                                                                      const std::string& tooltip, GtkMenu* menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Replaces the whole menu; the previous one is destroyed.
  void set_menu(GtkMenu* menu);
  // False when the picture cannot be written; the icon then stays as it was.
  bool set_icon(const TrayImage& image);
  // Shown as the item's title: StatusNotifierItem hosts take no tooltip from these libraries.
  void set_tooltip(const std::string& text);

  const std::string& directory() const { return directory_; }

 private:
  TrayIcon(const IndicatorLibrary& library, std::string directory) : library_(library), directory_(std::move(directory)) {}
  // The next picture's file name without ".png", or "" when it cannot be written.
  std::string write_picture(const TrayImage& image);
  // A new indicator with the current picture, title and menu in place of the old one; false,
  // keeping the old one, when the library makes none.
  bool make_indicator();
  // While a tray host is on the bus, the item is checked for having registered a while later.
  static void on_host(GDBusConnection*, const char*, const char*, void* self);
  static void on_no_host(GDBusConnection*, const char*, void* self);
  static int check_registered(void* self);

  const IndicatorLibrary& library_;
  std::string id_;
  std::string title_;
  std::string directory_;
  std::string icon_name_;
  std::uint64_t pictures_ = 0;
  void* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // the shared session connection, opened before the indicator
  unsigned host_watch_ = 0;
  unsigned check_ = 0;  // the pending registration check
  int remade_ = 0;
};

}  // namespace zelto
