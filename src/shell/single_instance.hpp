#pragma once
// One client per desktop session. The first launch owns "app.zelto.desktop.SingleInstance" on
// the session bus; a later launch hands its arguments and working directory to it through
// "ExecuteCallback" and ends, before it touches the keyring, config.toml or the display.

#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zelto {

// True when another instance runs and this launch has been handed to it: the caller exits 0,
// whatever the running instance answered. False when this process now owns the name, and
// also without a usable session bus: it then runs alone. `args` are UTF-8.
bool hand_over_to_running_instance(App& app, const std::vector<std::string>& args);

// From the end of setup on, forwarded launches are acted on, on a thread of their own; those
// that came in during start-up have waited for this.
void serve_forwarded_launches();

// One forwarded launch: the arguments are read by the command line's own grammar and acted
// on. The working directory is not used. Any thread.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_directory);

}  // namespace zelto
