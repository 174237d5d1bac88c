#include "shortcuts/global_shortcuts.hpp"

#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/intent_actions.hpp"
#include "shell/language.hpp"

namespace zelto {

std::vector<Shortcut> shortcut_list(bool french) {
  return {
      {"quick-add", french ? "Ajouter une tâche" : "Add a task", "CTRL+ALT+n"},
      {"show", french ? "Ouvrir Zelto" : "Open Zelto", "CTRL+ALT+l"},
  };
}

void start_shortcuts(App& app) {
  // The portal may wait as long as the user takes over its dialog: a thread of its own, not a
  // runtime worker.
  try {
    std::thread([&app] {
      run_shortcuts([&app](const std::string& id) {
        runtime::post_to_main([&app, id] { run_shortcut_action(app, id); });
      });
    }).detach();
  } catch (const std::system_error& error) {
    log::info(target::shortcuts, "global shortcuts unavailable: {}", error.what());
  }
}

void run_shortcuts(const ShortcutActivated& activated) {
  if (auto error = register_portal_shortcuts(shortcut_list(is_french()), activated))
    log::info(target::shortcuts, "global shortcuts unavailable: {}", *error);
}

void run_shortcut_action(App& app, const std::string& id) {
  if (id == "show") handle_intent(app, intent::Plain{});
  else if (id == "quick-add") handle_intent(app, intent::QuickAdd{});
}

}  // namespace zelto
