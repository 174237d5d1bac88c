#pragma once
// The tray icon: our own StatusNotifierItem with its menu over com.canonical.dbusmenu while a
// StatusNotifier watcher takes it, else a GtkStatusIcon for the XEmbed trays of older panels.
// The item moves back whenever a watcher appears. Main thread only.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tray/menu_render.hpp"
#include "tray/tray_icon_image.hpp"
#include "tray/tray_menu.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace zelto {

class DbusMenu;
class NotifierItem;

class TrayIcon {
 public:
  // The error text for an icon whose buffer does not fit its size.
  static std::variant<std::shared_ptr<TrayIcon>, std::string> create(const std::string& id, const std::string& title,
                                                                      const TrayImage& icon, const std::string& tooltip,
                                                                      std::vector<MenuEntry> menu, MenuHandler on_click);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Replaces the whole menu.
  void set_menu(std::vector<MenuEntry> menu);
  // False, the icon staying as it was, for a buffer that does not fit its size.
  bool set_icon(const TrayImage& image);
  void set_tooltip(const std::string& text);

  // Whether a StatusNotifier watcher holds the item (else the status icon stands in).
  bool hosted() const { return hosted_; }
  bool status_icon_visible() const;
  GtkStatusIcon* status_icon() const { return status_icon_; }
  // The item's name on the session bus; "" without a bus.
  std::string bus_name() const;

 private:
  TrayIcon() = default;
  void on_hosted(bool hosted);
  void update_status_icon();
  static void on_status_click(GtkStatusIcon*, void* self);
  static void on_status_menu(GtkStatusIcon*, unsigned button, unsigned time, void* self);

  std::vector<MenuEntry> entries_;
  MenuHandler on_click_;
  TrayImage image_;
  std::string tooltip_;
  bool hosted_ = false;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<DbusMenu> menu_;
  std::unique_ptr<NotifierItem> item_;
  GtkStatusIcon* status_icon_ = nullptr;  // made the first time no watcher takes the item
  GtkMenu* popup_ = nullptr;  // the status icon's menu last shown
};

}  // namespace zelto
