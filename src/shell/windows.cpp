/*
 * Builds the three kinds of window, decides what their views may load, and carries out what the
 * pages and the rest of the client ask of them. Each view's signals carry its kind, which selects
 * the navigation rule; effects that would disturb the view being asked are put off until its
 * handler has returned. Windows are looked up by label at the moment of use, since closing one
 * removes its entry. Some operations move themselves to the main thread, while the others must
 * already be called there.
 */
#include "shell/windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/awaitable.hpp>

#include <shared_mutex>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "shell/language.hpp"
#include "shell/opener.hpp"
#include "shell/service_handle.hpp"

namespace zelto {
namespace {

// Travels as the signal handlers' data pointer, so no allocation has to follow a view's lifetime.
enum class Kind { main, quick_add, moodle };

constexpr const char* kMain = "main";
constexpr const char* kQuickAdd = "quick-add";
constexpr const char* kMoodle = "moodle";

// Starts the script and returns; without a callback, its result and errors are dropped.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Takes the path by value: the coroutine may run after its caller has returned, when a reference
// would dangle. navigate_main() then brings the work back to the main thread.
boost::asio::awaitable<void> navigate_main_task(std::string path) {
  navigate_main(app(), path);
  co_return;
}

// The view is not navigated from inside its own decision: a runtime task does it afterwards.
void navigate_main_later(std::string path) { runtime::spawn(navigate_main_task(std::move(path))); }

void apply_effects(App& app, const NavigationDecision& decision) {
  if (decision.clear_external && app.proxy) clear_external_navigation(*app.proxy);
  if (decision.open_external) open_in_browser(*decision.open_external);
  if (decision.navigate_main) navigate_main_later(*decision.navigate_main);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // A new-window request also passes here; WebKit's default lets it go on to "create", where
  // on_create() handles it.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // the view's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allowed = false;
  switch (static_cast<Kind>(GPOINTER_TO_INT(data))) {
    case Kind::main: allowed = navigation_policy(app(), url); break;
    case Kind::quick_add: allowed = is_local_origin(app(), url); break;
    case Kind::moodle: allowed = moodle_navigation_policy(app(), url); break;
  }
  // The request is settled here, and TRUE keeps WebKit's default handler from deciding it again.
  if (allowed) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

// New-window requests never get a window: returning no view refuses them.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  if (static_cast<Kind>(GPOINTER_TO_INT(data)) == Kind::main)
    on_new_window(app(), webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Closing "main" hides it instead when close_to_tray is on.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  App& a = app();
  if (!a.proxy) return FALSE;
  if (!a.proxy->config.read()->close_to_tray) return FALSE;
  // The hidden window keeps its entry and its page, so show_main() can bring it back. TRUE stops
  // GTK from destroying it.
  gtk_widget_hide(widget);
  return TRUE;
}

void update_main_focus(GtkWindow* window) {
  // Recomputed on a change of activity and on unmap, so a window hidden to the tray does not go on
  // counting as focused.
  app().main_visible_and_focused = gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window);
}

struct WindowSpec {
  Kind kind;
  const char* label;
  std::string title;
  int width, height;
  // Applies the 380 by 480 lower bound set in build_window(); the quick-add window leaves it off
  // and has a fixed size.
  bool min_size = false;
  bool visible = true;
};

// Builds a window with its web view on the shared web context, and the view's hooks.
const Window* build_window(App& app, const WindowSpec& spec, const std::string& url) {
  WebKitWebContext* context = app.web_context();
  if (!context) return nullptr;
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = 380;
    geometry.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.kind == Kind::quick_add) {
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const gpointer kind = GINT_TO_POINTER(int(spec.kind));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), kind);
  // Quick-add connects nothing: without a handler WebKit gets no new view, which refuses the
  // request just the same.
  if (spec.kind != Kind::quick_add) g_signal_connect(view, "create", G_CALLBACK(on_create), kind);
  if (spec.kind == Kind::main) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                       update_main_focus(w);
                     }), nullptr);
    g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* w, gpointer) { update_main_focus(GTK_WINDOW(w)); }),
                     nullptr);
    // Runs before the first load, so the hook can see downloads from the start.
    if (app.hooks.attach_downloads) app.hooks.attach_downloads(view);
  }
  app.add_window(spec.label, {GTK_WINDOW(window), view});
  // Loaded only after the signals are connected and the window is registered, so the first address
  // also passes on_decide_policy().
  webkit_web_view_load_uri(view, url.c_str());
  // Presenting shows only the window itself, so the view is shown separately. For a window that
  // starts hidden, show_main() then has only the outer widget left to show.
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_window_present(GTK_WINDOW(window));
  // Points into the app's map; it stays valid while other windows come and go, until this one is
  // destroyed.
  return app.window(spec.label);
}

}  // namespace

bool create_main_window(App& app, const std::string& boot_url, bool visible) {
  const Window* window = build_window(app, {Kind::main, kMain, "Zelto", 1280, 820, true, visible}, boot_url);
  if (!window) return false;
  apply_spellcheck(*window);
  return true;
}

bool navigation_policy(App& app, const std::string& url) {
  // Without a proxy the snapshot has port 0 and no server.
  const NavigationDecision decision = main_navigation_policy(url, app.gateway_view());
  apply_effects(app, decision);
  log::debug(target::app, "{}", navigation_log_line(url, decision.allow));
  return decision.allow;
}

void on_new_window(App& app, const std::string& url) {
  const GatewayView gateway = app.gateway_view();
  // Worked out separately for the log, because the new-window decision always has `allow` off.
  // Both calls share one snapshot, so they judge by the same deadline state.
  const bool allowed = main_navigation_policy(url, gateway).allow;
  apply_effects(app, main_new_window_policy(url, gateway));
  log::debug(target::app, "{}", navigation_log_line(url, allowed));
}

bool is_local_origin(App& app, const std::string& url) {
  const auto parsed = Url::parse(url);
  return parsed && app.proxy && has_local_origin(*parsed, app.proxy->port);
}

bool moodle_navigation_policy(App& app, const std::string& url) {
  // The call with one argument is the pure rule from the navigation policy; this overload adds the
  // effects.
  switch (moodle_navigation_policy(url)) {
    case MoodleNavigation::allow: return true;
    case MoodleNavigation::open_external: open_in_browser(url); return false;
    case MoodleNavigation::sign_in_finished: {
      log::info(target::app, "moodle sign-in finished");
      // Posted rather than run: delivery destroys the Moodle window, whose view is still inside
      // its own policy signal. The closure owns its JSON text, and `app` outlives it because the
      // application is never destroyed.
      runtime::post_to_main([&app, json = json_string_literal(url)] { deliver_moodle_token(app, json); });
      return false;
    }
    case MoodleNavigation::deny: return false;
  }
  return false;
}

void show_main(App& app) {
  run_on_main([&app] {
    if (const Window* main = app.window(kMain)) {
      // Covers a minimised, a hidden and a merely covered window; steps that do not apply change
      // nothing.
      gtk_window_deiconify(main->window);
      gtk_widget_show(GTK_WIDGET(main->window));
      gtk_window_present(main->window);
    }
  });
}

void navigate_main(App& app, const std::string& path) {
  // The path is copied because the closure may run after the caller has returned. Window and proxy
  // are checked inside it, at the time of the load.
  run_on_main([&app, path] {
    const Window* main = app.window(kMain);
    if (!main || !app.proxy) return;
    if (const auto url = main_target(app.proxy->port, path)) webkit_web_view_load_uri(main->view, url->str().c_str());
  });
}

void show_and_navigate(App& app, const std::string& path) {
  show_main(app);
  navigate_main(app, path);
}

void open_quick_add(App& app, const std::optional<std::string>& title) {
  run_on_main([&app, title] {
    if (const Window* window = app.window(kQuickAdd)) {
      // An open quick-add window is reused: a given title replaces the field's text, and without
      // one the typed text stays. The JSON literal quotes the title, so a quotation mark in it
      // cannot end the script's string.
      if (title) evaluate(window->view, "document.getElementById('title').value = " + json_string_literal(*title));
      gtk_widget_show(GTK_WIDGET(window->window));
      gtk_window_present(window->window);
      return;
    }
    if (!app.proxy) return;
    const std::string url = quick_add_url(app.proxy->port, title);
    if (!Url::parse(url)) return;
    build_window(app, {Kind::quick_add, kQuickAdd, is_french() ? "Nouvelle tâche — Zelto" : "New task — Zelto", 460, 210},
                 url);
  });
}

void finish_quick_add(App& app, const std::optional<std::string>& title) {
  // Destroying the window fires the handler from add_window(), which erases the entry, so `window`
  // must not be used afterwards.
  if (const Window* window = app.window(kQuickAdd)) gtk_widget_destroy(GTK_WIDGET(window->window));
  // No title means that no task was made: the window closes and nothing is refreshed.
  if (!title) return;
  wake_service(app);
  if (const Window* main = app.window(kMain)) evaluate(main->view, "window.dispatchEvent(new CustomEvent('zelto:refresh'))");
  if (app.hooks.task_created) app.hooks.task_created(*title);
}

void open_moodle_window(App& app, const std::string& url, bool sign_in) {
  const auto parsed = Url::parse(url);
  if (!parsed) return;
  if (const Window* window = app.window(kMoodle)) {
    // An open Moodle window is reused for the new address and keeps its title; `sign_in` only
    // matters for a new one.
    webkit_web_view_load_uri(window->view, parsed->str().c_str());
    gtk_window_deiconify(window->window);
    gtk_widget_show(GTK_WIDGET(window->window));
    gtk_window_present(window->window);
    return;
  }
  const std::string title =
      sign_in ? (is_french() ? "Connexion à Moodle — Zelto" : "Moodle sign-in — Zelto") : "Moodle — Zelto";
  if (const Window* window = build_window(app, {Kind::moodle, kMoodle, title, 1180, 820, true}, parsed->str()))
    apply_spellcheck(*window);
}

// `json` goes into the script as it stands, so it must already be a complete literal, quotes
// included. Main thread only, as the windows are touched directly.
void deliver_moodle_token(App& app, const std::string& json) {
  if (const Window* main = app.window(kMain))
    evaluate(main->view,
             "window.dispatchEvent(new CustomEvent('zelto:moodle-token', { detail: " + json + " }))");
  // Comes after the event has been sent to "main", and its destroy handler removes the entry.
  if (const Window* moodle = app.window(kMoodle)) gtk_widget_destroy(GTK_WIDGET(moodle->window));
  show_main(app);
}

void apply_spellcheck(const Window& window) { set_spellcheck_languages(window.view); }

// Reads the atomic flag instead of asking GTK, so it needs no main thread.
bool main_window_focused(App& app) { return app.main_visible_and_focused.load(); }

}  // namespace zelto
