#pragma once
// Start-up of the process (`run`) and the setup step that wires the subsystems together
// once the main loop runs.

#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/launch_intent.hpp"

namespace zelto {

// Setup, on the main thread inside the main loop: configuration and session, the gateway,
// the hooks, window "main" and the launch's own request. An error ends start-up.
std::optional<std::string> setup(App& app, const LaunchIntent& intent, bool start_hidden);

// The whole program: returns the exit status; fatal failures end the process themselves.
int run(int argc, char** argv);

}  // namespace zelto
