#pragma once
// The menu model drawn into a GtkMenu. Main thread only.

#include <functional>
#include <string>
#include <vector>

#include "tray/tray_menu.hpp"

typedef struct _GtkMenu GtkMenu;

namespace zelto {

// Called with the entry's id on every click of an item or check item.
using MenuHandler = std::function<void(const std::string& id)>;

// A new floating GtkMenu holding `entries`, in order.
GtkMenu* render_menu(const std::vector<MenuEntry>& entries, const MenuHandler& on_click);

}  // namespace zelto
