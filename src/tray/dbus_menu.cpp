/*
 * Turns a list of MenuEntry values into a tree of Dbusmenu items and publishes it as the root of a
 * server. An activated item does not run the handler itself: it queues a copy of its Click on the
 * main loop. The handler can therefore replace the menu, which releases the items, while the id
 * and handler it runs with stay alive.
 */
#include "tray/dbus_menu.hpp"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>

namespace zelto {
namespace {

// Shares ownership of the handler, so a click still queued when the DbusMenu is destroyed can run.
struct Click {
  std::shared_ptr<const MenuHandler> handler;
  std::string id;
};

void on_activated(DbusmenuMenuitem*, guint, gpointer data) {
  const auto* click = static_cast<const Click*>(data);
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer data) {
        const auto* click = static_cast<const Click*>(data);
        (*click->handler)(click->id);
        return G_SOURCE_REMOVE;
      },
      new Click(*click), [](gpointer data) { delete static_cast<Click*>(data); });
}

DbusmenuMenuitem* make_item(const MenuEntry& entry, const std::shared_ptr<const MenuHandler>& handler) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.kind == MenuEntry::Kind::separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return item;
  }
  // Hosts read the label as GTK does: "_" marks a mnemonic, "__" is an underscore.
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  if (entry.kind == MenuEntry::Kind::check) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // A submenu returns before the signal is connected: activating it reports no id, only the plain
  // and check entries below it do.
  if (entry.kind == MenuEntry::Kind::submenu) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const MenuEntry& child : entry.entries) {
      DbusmenuMenuitem* made = make_item(child, handler);
      dbusmenu_menuitem_child_append(item, made);
      // The parent took its own reference in the append, so this one is dropped.
      g_object_unref(made);
    }
    return item;
  }
  g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated),
                        new Click{handler, entry.id},
                        [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
  return item;
}

}  // namespace

DbusMenu::DbusMenu(const char* path, MenuHandler on_click)
    : server_(dbusmenu_server_new(path)), on_click_(std::make_shared<const MenuHandler>(std::move(on_click))) {}

DbusMenu::~DbusMenu() {
  g_object_unref(server_);
  if (root_) g_object_unref(root_);
}

void DbusMenu::set(const std::vector<MenuEntry>& entries) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const MenuEntry& entry : entries) {
    DbusmenuMenuitem* item = make_item(entry, on_click_);
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  // The server moves to the new root before the old one is released, so it never points at a freed
  // tree. An empty list still gives a root, without children.
  dbusmenu_server_set_root(server_, root);
  if (root_) g_object_unref(root_);
  root_ = root;
}

}  // namespace zelto
