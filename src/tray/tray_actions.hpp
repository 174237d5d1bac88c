#pragma once
// The tray's actions on the shell. `menu_action` is also reached by forwarded launches
// ("inbox", "my-tasks"), so the parts those callers reach are safe from any thread; the rest
// runs on the main thread.

#include <string>

#include "service/tray_state.hpp"
#include "shell/app.hpp"
#include "tray/tray_menu.hpp"

namespace zelto {

class TrayIcon;

// Setup: the first menu from the empty state, then the icon; when the icon cannot be made the
// client runs on with no tray.
void start_tray(App& app, bool notifications);

// The menu for `state`; also reads the live configuration. The tray routes its clicks to
// `menu_action`.
std::vector<MenuEntry> build_tray_menu(App& app, const TrayState& state, bool autostart, bool notifications);
// Menu, icon, tooltip and the launcher badge of window "main", from `state`.
void update_tray(App& app, TrayIcon& tray, const TrayState& state, bool autostart, bool notifications);
// Rebuilds the tray from the stored state.
void refresh_tray(App& app);
// The body the service's `publish_tray` hook posts: keep the state, rebuild the tray.
void apply_tray_state(App& app, TrayState state);

void menu_action(App& app, const std::string& id);

}  // namespace zelto
