#pragma once
// The running application: the gateway handle, the shell's managed state and the windows,
// which are found by label. Windows are touched only on the main thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "main/navigation_policy.hpp"
#include "notifications/notifications.hpp"
#include "platform/guarded.hpp"
#include "service/tray_state.hpp"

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

struct Window {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

class App {
 public:
  std::shared_ptr<Proxy> proxy;  // set by the setup step
  Native native;

  // The gateway's state as the navigation rules see it now.
  GatewayView gateway_view() const;
  NotificationSink notification_sink();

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

}  // namespace zelto
