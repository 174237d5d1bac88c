#pragma once
// The running application: the gateway handle, the shell's managed state and the windows,
// which are found by label. Windows are touched only on the main thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"
#include "service/tray_state.hpp"
#include "shell/navigation_policy.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace zelto {

struct Proxy;

class TrayIcon;  // tray/tray_icon.hpp
struct Service;  // service/service.hpp

// The shell's managed state, each slot behind its own mutex.
struct Native {
  Guarded<std::shared_ptr<TrayIcon>> tray;  // null without a tray
  Guarded<TrayState> tray_state;            // the last published state
  Guarded<std::shared_ptr<Service>> service;
};

// What the rooms above the shell lend it, set by start-up before the first window exists.
struct ShellHooks {
  std::function<void(WebKitWebView*)> attach_downloads;        // window "main"'s view
  std::function<void(const std::string& title)> task_created;  // the quick-add window made one
  std::function<void(const std::string& id)> menu_action;      // a tray entry's action, by id
};

struct Window {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

class App {
 public:
  std::shared_ptr<Proxy> proxy;  // set by the setup step
  Native native;
  ShellHooks hooks;

  // The gateway's state as the navigation rules see it now.
  GatewayView gateway_view() const;

  // Main thread only.
  const Window* window(std::string_view label) const;
  void add_window(const std::string& label, Window window);
  WebKitWebContext* web_context();

  // Kept by window "main"'s own signals, so any thread may read it.
  std::atomic<bool> main_visible_and_focused{false};

 private:
  std::map<std::string, Window, std::less<>> windows_;
  WebKitWebContext* web_context_ = nullptr;
};

// The process's one application.
App& app();

// Runs `work` now when called on the main thread, else posts it there.
void run_on_main(std::function<void()> work);

// Hands runtime::post_to_main's closures to the main loop. Always queued, also from the main
// thread itself: the caller may be inside a signal of the window the closure touches.
void install_main_poster();

}  // namespace zelto
