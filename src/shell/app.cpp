#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/runtime.hpp"
#include "platform/xdg.hpp"
#include "proxy/proxy.hpp"

namespace zelto {

App& app() {
  static App* instance = new App();  // lives until the process ends; never destroyed
  return *instance;
}

void run_on_main(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) work();
  else runtime::post_to_main(std::move(work));
}

void install_main_poster() {
  // A source of its own, not g_main_context_invoke: that one runs the closure at once when the
  // caller already is on the main thread.
  runtime::set_main_poster([](std::function<void()> closure) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(closure)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  });
}

GatewayView App::gateway_view() const {
  GatewayView view;
  if (!proxy) return view;
  view.port = proxy->port;
  view.server = server_url(*proxy);
  view.external_allowed = external_navigation_allowed(*proxy);
  return view;
}

const Window* App::window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

void App::add_window(const std::string& label, Window window) {
  windows_[label] = window;
  // The label's entry goes with its window; the application ends with its last window.
  auto* key = new std::string(label);
  g_signal_connect_data(
      window.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        App& a = app();
        a.windows_.erase(*static_cast<std::string*>(data));
        if (a.windows_.empty()) gtk_main_quit();
      }),
      key, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

WebKitWebContext* App::web_context() {
  if (!web_context_) {
    // All windows share one context: the local cookie that "main" got at boot reaches the
    // quick-add page, which loads without the boot address. The view's own files live apart
    // from the client's session and offline cache.
    const std::string data = (xdg::data_home() / "zelto" / "webview").string();
    const std::string cache = (xdg::cache_home() / "zelto" / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  return web_context_;
}

}  // namespace zelto
