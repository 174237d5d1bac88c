/*
 * Turns each kind of launch intent into one window operation or hook; unlike the window
 * operations, the menu hook runs on the calling thread and is skipped while unset.
 */
#include "shell/intent_actions.hpp"

#include "shell/windows.hpp"

namespace zelto {

void handle_intent(App& app, const LaunchIntent& intent) {
  if (std::holds_alternative<intent::Plain>(intent)) {
    show_main(app);
  } else if (std::holds_alternative<intent::QuickAdd>(intent)) {
    open_quick_add(app, std::nullopt);
  } else if (const auto* task = std::get_if<intent::NewTask>(&intent)) {
    open_quick_add(app, task->title);
  } else if (const auto* page = std::get_if<intent::ShowPage>(&intent)) {
    if (app.hooks.menu_action) app.hooks.menu_action(page->page);
  } else if (const auto* link = std::get_if<intent::OpenLink>(&intent)) {
    // Shown before loading; off the main thread both steps are queued in this order.
    show_main(app);
    navigate_main(app, link->path);
  }
}

}  // namespace zelto
