#include "tray/menu_render.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace zelto {
namespace {

struct Click {
  std::shared_ptr<const MenuHandler> handler;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* click = static_cast<const Click*>(data);
  (*click->handler)(click->id);
}

GtkWidget* render_entry(const MenuEntry& entry, const std::shared_ptr<const MenuHandler>& handler) {
  GtkWidget* widget = nullptr;
  switch (entry.kind) {
    case MenuEntry::Kind::separator: return gtk_separator_menu_item_new();
    case MenuEntry::Kind::item: widget = gtk_menu_item_new_with_mnemonic(entry.text.c_str()); break;
    case MenuEntry::Kind::check:
      widget = gtk_check_menu_item_new_with_mnemonic(entry.text.c_str());
      // Before the click handler: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
      break;
    case MenuEntry::Kind::submenu: {
      widget = gtk_menu_item_new_with_mnemonic(entry.text.c_str());
      GtkWidget* submenu = gtk_menu_new();
      for (const MenuEntry& child : entry.entries) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), render_entry(child, handler));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      break;
    }
  }
  gtk_widget_set_sensitive(widget, entry.enabled);
  if (entry.kind != MenuEntry::Kind::submenu) {
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Click{handler, entry.id},
                          [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
  }
  return widget;
}

}  // namespace

GtkMenu* render_menu(const std::vector<MenuEntry>& entries, const MenuHandler& on_click) {
  auto handler = std::make_shared<const MenuHandler>(on_click);
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), render_entry(entry, handler));
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

}  // namespace zelto
