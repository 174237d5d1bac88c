#pragma once
// The conversation with the desktop portal's GlobalShortcuts interface on the session bus:
// a session, the binding of the shortcuts, then the activations. Each step answers through a
// Request object whose Response may take as long as the user does.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelto {

struct Shortcut {
  std::string id;
  std::string description;
  std::string preferred_trigger;
};

using ShortcutActivated = std::function<void(const std::string& id)>;

// Creates a session, binds `shortcuts`, logs "global shortcuts registered", then hands each
// activation's id to `activated` on the calling thread until the bus connection closes: none
// then. The text of the first step that failed otherwise. Blocks.
std::optional<std::string> register_portal_shortcuts(const std::vector<Shortcut>& shortcuts,
                                                     const ShortcutActivated& activated);

}  // namespace zelto
