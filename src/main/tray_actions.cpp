#include "main/tray_actions.hpp"

#include <utility>

namespace zelto {

// The tray fills in its ids.
void menu_action(App&, const std::string&) {}

void apply_tray_state(App& app, TrayState state) { *app.native.tray_state.lock() = std::move(state); }

}  // namespace zelto
