#pragma once
// Two desktop-wide shortcuts, registered with the desktop portal: the desktop owns the keys,
// the client proposes a trigger for each and hears when one is pressed.

#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shortcuts/portal_shortcuts.hpp"

namespace zelto {

// The shortcuts in registration order, described in the client's language.
std::vector<Shortcut> shortcut_list(bool french);

// Registers and listens on a thread of its own and returns at once. Each activation is posted
// to the main thread as `run_shortcut_action`.
void start_shortcuts(App& app);

// The registration and listening, ending with one INFO line when the portal is missing or
// refuses. Blocks until the bus connection closes.
void run_shortcuts(const ShortcutActivated& activated);

// Main thread: "show" shows the main window, "quick-add" opens the quick-add window; any
// other id does nothing.
void run_shortcut_action(App& app, const std::string& id);

}  // namespace zelto
