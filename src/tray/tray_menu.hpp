#pragma once
// The tray menu as a plain model: what each entry is, says and does, built anew from a
// `TrayState` on every refresh. Rendering it into the toolkit's menu is menu_render's job.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/tray_state.hpp"

namespace zelto {

struct MenuEntry {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;  // items and check items; what a click hands to `menu_action`
  std::string text;
  bool enabled = true;
  bool checked = false;            // check items
  std::vector<MenuEntry> entries;  // submenus
  bool operator==(const MenuEntry&) const = default;
};

// What the menu shows beside the state; the caller reads each when it builds.
struct MenuFlags {
  bool autostart = false;
  bool notifications = true;
  bool ask_download = true;  // the live configuration's `ask_download_location`
  bool french = false;
};

std::vector<MenuEntry> build_tray_menu(const TrayState& state, const MenuFlags& flags);

// Appends one section (header, up to 8 task submenus, the "… +N" line) for `tasks`, whose
// header reads `label`. Nothing for an empty list.
void build_task_section(const TrayState& state, const std::string& label, const std::vector<TrayTask>& tasks,
                        bool french, std::vector<MenuEntry>& entries);

// Menu labels take "_" as a mnemonic mark: each is doubled first, then the text is cut to
// `max` characters (code points), the last one then being "…".
std::string truncate_menu_text(std::string_view text, std::size_t max);

}  // namespace zelto
