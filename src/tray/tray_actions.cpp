#include "tray/tray_actions.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "config/config.hpp"
#include "context/app_context.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "service/service.hpp"
#include "shell/language.hpp"
#include "shell/service_handle.hpp"
#include "shell/windows.hpp"
#include "tray/autostart.hpp"
#include "tray/launcher_badge.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_menu.hpp"

namespace zelto {
namespace {

constexpr std::string_view kOpenTask = "open-task|";
constexpr std::string_view kDoneTask = "done-task|";

bool ask_download(App& app) { return !app.proxy || app.proxy->config.read()->ask_download_location; }

bool notifications_setting(App& app) { return !app.proxy || app.proxy->config.read()->notifications; }

void show_at(App& app, const std::string& path) {
  show_main(app);
  navigate_main(app, path);
}

void open_page(App& app, const std::string& page) {
  const std::optional<std::string> workspace = app.native.tray_state.lock()->workspace_id;
  show_at(app, workspace ? "/w/" + *workspace + "/" + page : "/");
}

void toggle_autostart(App& app) {
  if (const std::error_code error = set_autostart(!autostart_enabled()))
    log::warn(target::app, "autostart: {}", error.message());
  refresh_tray(app);
}

void toggle_ask_download(App& app) {
  if (app.proxy) {
    auto config = app.proxy->config.write();
    config->ask_download_location = !config->ask_download_location;
    (void)save_config(*config);  // a failed save keeps the flip for this run only
  }
  refresh_tray(app);
}

void toggle_notifications(App& app) {
  if (!app.proxy) return;
  bool enabled = false;
  {
    auto config = app.proxy->config.write();
    enabled = config->notifications = !config->notifications;
    (void)save_config(*config);
  }
  if (auto service = service_handle(app)) *service->notifications_enabled.lock() = enabled;
  refresh_tray(app);
}

// Posted, not run inside the click: it takes down the menu whose item was clicked.
void quit(App& app) {
  app.native.tray.lock()->reset();  // the item leaves the tray now
  gtk_main_quit();
}

}  // namespace

void start_tray(App& app, bool notifications) {
  const auto icon = generate_context().default_window_icon;
  if (!icon) return;  // the process already ended with "icon"
  auto made = TrayIcon::create("main", "Zelto", tray_icon_image(*icon, 0), "Zelto",
                               build_tray_menu(app, TrayState{}, autostart_enabled(), notifications),
                               [&app](const std::string& id) { menu_action(app, id); });
  if (const auto* error = std::get_if<std::string>(&made)) {
    log::warn(target::app, "tray icon unavailable: {}", *error);
    return;
  }
  *app.native.tray.lock() = std::get<std::shared_ptr<TrayIcon>>(std::move(made));
}

std::vector<MenuEntry> build_tray_menu(App& app, const TrayState& state, bool autostart, bool notifications) {
  const MenuFlags flags{.autostart = autostart,
                        .notifications = notifications,
                        .ask_download = ask_download(app),
                        .french = is_french()};
  return build_tray_menu(state, flags);
}

void update_tray(App& app, TrayIcon& tray, const TrayState& state, bool autostart, bool notifications) {
  tray.set_menu(build_tray_menu(app, state, autostart, notifications));
  if (const auto icon = generate_context().default_window_icon) tray.set_icon(tray_icon_image(*icon, state.unread));
  tray.set_tooltip(tray_tooltip(state.unread, is_french()));
  if (app.window("main")) set_launcher_badge(state.unread > 0 ? std::optional(state.unread) : std::nullopt);
}

void refresh_tray(App& app) {
  const TrayState state = *app.native.tray_state.lock();
  const std::shared_ptr<TrayIcon> tray = *app.native.tray.lock();
  if (!tray) return;
  update_tray(app, *tray, state, autostart_enabled(), notifications_setting(app));
}

void apply_tray_state(App& app, TrayState state) {
  *app.native.tray_state.lock() = std::move(state);
  refresh_tray(app);
}

void menu_action(App& app, const std::string& id) {
  if (id == "open") show_main(app);
  else if (id == "quit") runtime::post_to_main([&app] { quit(app); });
  else if (id == "inbox" || id == "my-tasks") open_page(app, id);
  else if (id == "server") show_at(app, "/__zelto/setup");
  else if (id == "new-task") open_quick_add(app, std::nullopt);
  else if (id == "autostart") run_on_main([&app] { toggle_autostart(app); });
  else if (id == "ask-download") run_on_main([&app] { toggle_ask_download(app); });
  else if (id == "notifications") run_on_main([&app] { toggle_notifications(app); });
  else if (id.starts_with(kOpenTask)) show_at(app, id.substr(kOpenTask.size()));
  else if (id.starts_with(kDoneTask)) done_task(app, id.substr(kDoneTask.size()));
}

}  // namespace zelto
