#pragma once
// The windows "main", "quick-add" and "moodle": building them with their hooks, and the small
// operations that show, navigate, re-target and close them. Main thread, except where a
// function says it may be called from any thread (it then carries itself to the main thread).

#include <optional>
#include <string>

#include "shell/app.hpp"

namespace zelto {

// Window "main" on `boot_url`: false when the web view cannot be built.
bool create_main_window(App& app, const std::string& boot_url, bool visible);

// Navigation hooks; each answers whether the view may load `url`.
bool navigation_policy(App& app, const std::string& url);
void on_new_window(App& app, const std::string& url);
bool is_local_origin(App& app, const std::string& url);
bool moodle_navigation_policy(App& app, const std::string& url);

// Any thread.
void show_main(App& app);
void navigate_main(App& app, const std::string& path);
void open_quick_add(App& app, const std::optional<std::string>& title);

// Main thread.
void show_and_navigate(App& app, const std::string& path);
void finish_quick_add(App& app, const std::optional<std::string>& title);
void open_moodle_window(App& app, const std::string& url, bool sign_in);
void deliver_moodle_token(App& app, const std::string& json);
void apply_spellcheck(const Window& window);

// Window "main" exists, is shown and has the input focus. Any thread.
bool main_window_focused(App& app);

}  // namespace zelto
