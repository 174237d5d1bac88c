#pragma once
// Acting on a launch intent in the running client: later launches and the global shortcuts
// end here. Any thread: the window operations carry themselves to the main thread.

#include "shell/app.hpp"
#include "shell/launch_intent.hpp"

namespace zelto {

void handle_intent(App& app, const LaunchIntent& intent);

}  // namespace zelto
