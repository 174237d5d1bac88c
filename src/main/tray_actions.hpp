#pragma once
// The tray's actions on the shell. `menu_action` is also reached by forwarded launches
// ("inbox", "my-tasks"), so the parts those callers reach are safe from any thread.

#include <string>

#include "main/app.hpp"
#include "service/tray_state.hpp"

namespace zelto {

void menu_action(App& app, const std::string& id);
// The body the service's `publish_tray` hook posts: keep the state, rebuild the tray. Main thread.
void apply_tray_state(App& app, TrayState state);

}  // namespace zelto
