#pragma once
// The tray menu exported over com.canonical.dbusmenu, for StatusNotifier hosts to draw. Main
// thread only.

#include <memory>
#include <vector>

#include "tray/menu_render.hpp"
#include "tray/tray_menu.hpp"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace zelto {

class DbusMenu {
 public:
  // Exported at `path` on the session bus; every click reaches `on_click` from the main loop,
  // after the event's own dispatch, so a handler may replace the menu.
  DbusMenu(const char* path, MenuHandler on_click);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Replaces the whole menu; hosts are told the layout changed.
  void set(const std::vector<MenuEntry>& entries);

 private:
  DbusmenuServer* server_;
  DbusmenuMenuitem* root_ = nullptr;
  std::shared_ptr<const MenuHandler> on_click_;
};

}  // namespace zelto
