/*
 * Starts the application, runs the GTK main loop and winds down after it. run() prepares the
 * process, hands over to a running instance if there is one, and queues setup() as an idle
 * callback, so the proxy, windows, tray and service come up inside the running loop. The hook
 * builders tie those parts together: what touches windows or the tray from the proxy's and
 * service's hooks is posted to the main thread. A failed start ends in fatal(), while a normal
 * quit leaves the loop and flushes queued writes.
 */
#include "main/setup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "config/config.hpp"
#include "config/session_key.hpp"
#include "config/session_store.hpp"
#include "context/app_context.hpp"
#include "downloads/downloads.hpp"
#include "latex/compile.hpp"
#include "notifications/notifications.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/proxy.hpp"
#include "service/service.hpp"
#include "shell/language.hpp"
#include "shell/opener.hpp"
#include "shell/service_handle.hpp"
#include "shell/single_instance.hpp"
#include "shell/windows.hpp"
#include "shortcuts/global_shortcuts.hpp"
#include "tray/tray_actions.hpp"

namespace zelto {
namespace {

// _Exit skips static destructors and exit handlers, which could otherwise wait on threads that
// still run. It need not flush stdio either, hence the explicit flush of stdout.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// WebKit's DMA-BUF renderer draws nothing on some NVIDIA drivers; an explicit value, even
// an empty one, is the user's choice.
void apply_graphics_workaround() {
  struct stat info;
  if (::stat("/proc/driver/nvidia", &info) == 0 && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

// Command-line bytes that are not UTF-8 become U+FFFD, so no later step trips on them.
std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    // The length -1 means up to the terminating NUL. GLib returns a new string, which is copied
    // and must be released with g_free.
    gchar* text = g_utf8_make_valid(argv[i], -1);
    args.emplace_back(text);
    g_free(text);
  }
  return args;
}

// The context record is built on a thread of its own with a generous stack and joined.
AppContext create_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  // Static so that the thread function can reach it without a capture; only a lambda without
  // captures converts to the function pointer pthread_create takes.
  static AppContext context;
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        context = generate_context();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attributes);
  if (failed) fatal("unable to create thread with 8MiB stack");
  // The join guarantees that the record is complete before it is copied out.
  pthread_join(thread, nullptr);
  return context;
}

// GTK draws the windows' icon from the built-in picture.
bool set_default_window_icon(const AppContext& context) {
  if (!context.default_window_icon) return false;
  const RgbaImage& icon = *context.default_window_icon;
  // The pixels are not copied, so they must outlive the pixbuf; run() keeps its context until
  // after the main loop.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  // Four channels of 8 bits without padding: an icon 32 pixels wide has rows of 32 * 4 = 128
  // bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
  return true;
}

ShellHooks make_shell_hooks(App& app) {
  return {
      .attach_downloads = [&app](WebKitWebView* view) { attach_downloads(app, view); },
      .task_created =
          [&app](const std::string& title) {
            notify_with_actions(notification_sink(app), {.title = "Zelto",
                                                         .body = task_created_body(title, is_french()),
                                                         .route = "/",
                                                         .task_id = {}});
          },
      .menu_action = [&app](const std::string& id) { menu_action(app, id); },
  };
}

// Hooks that open or change windows post to the main thread and copy their arguments, because the
// work may run after the hook returns. sync_finished needs no post, as its notification gets a
// thread of its own.
UiHooks make_ui_hooks(App& app) {
  return {
      .open_url = [](const std::string& url) { open_in_browser(url); },
      .signed_in =
          [&app] {
            runtime::post_to_main([&app] { show_main_and_wake(app); });
          },
      .quick_add_closed =
          [&app](const std::optional<std::string>& title) {
            runtime::post_to_main([&app, title] { finish_quick_add(app, title); });
          },
      .sync_finished = [&app](std::uint64_t synced,
                              std::uint64_t refused) { sync_summary_notification(notification_sink(app), synced, refused); },
      .open_moodle =
          [&app](const std::string& url, bool sign_in) {
            runtime::post_to_main([&app, url, sign_in] { open_moodle_window(app, url, sign_in); });
          },
  };
}

ServiceHooks make_service_hooks(App& app) {
  return {
      .publish_tray =
          [&app](TrayState state) {
            // The lambda is mutable so that the state can be moved on instead of copied a second
            // time.
            runtime::post_to_main([&app, state = std::move(state)]() mutable { apply_tray_state(app, std::move(state)); });
          },
      .notify = [&app](NotificationRequest request) { notify_with_actions(notification_sink(app), std::move(request)); },
      .main_window_focused = [&app] { return app.main_visible_and_focused.load(); },
  };
}

// What run() passes to the idle callback. It is kept in a static there, since a GLib callback is a
// plain function pointer and captures nothing.
struct SetupInput {
  LaunchIntent intent;
  bool start_hidden;
};

}  // namespace

// Returns the error text, or nothing on success. The order matters: the proxy must run before the
// main window loads its address, and forwarded launches are served last, once windows, tray and
// service are in place.
std::optional<std::string> setup(App& app, const LaunchIntent& intent, bool start_hidden) {
  app.hooks = make_shell_hooks(app);
  const Config config = load_config();
  std::shared_ptr<CookieJar> jar = load_cookie_store();
  // Done before the proxy receives the jar, so it starts with the migrated session.
  migrate_plain_session(*jar);

  // Blocks the main thread until the proxy has started or failed; nothing below can work without
  // it.
  StartResult started = runtime::block_on(start_proxy(config, jar));
  if (auto* error = std::get_if<std::error_code>(&started)) return error->message();
  std::shared_ptr<Proxy> proxy = std::get<std::shared_ptr<Proxy>>(std::move(started));

  if (const auto* link = std::get_if<intent::OpenLink>(&intent)) {
    *proxy->start_path.lock() = link->path;
  }
  const std::string boot = boot_url(*proxy);
  if (!Url::parse(boot)) return "invalid boot address: " + boot;

  // Native is the App's own.
  if (config.global_shortcuts) start_shortcuts(app);

  proxy->hooks.set(make_ui_hooks(app));
  app.proxy = proxy;

  if (!create_main_window(app, boot, !start_hidden)) return "cannot create the main window";

  start_tray(app, config.notifications);

  *app.native.service.lock() = start_service(proxy, make_service_hooks(app), proxy->config.read()->notifications);

  // The intent holds one alternative, so at most one of these two opens the window: empty for
  // QuickAdd, with the title, if given, for NewTask.
  if (std::holds_alternative<intent::QuickAdd>(intent)) open_quick_add(app, std::nullopt);
  if (const auto* task = std::get_if<intent::NewTask>(&intent)) open_quick_add(app, task->title);
  serve_forwarded_launches();
  return std::nullopt;
}

int run(int argc, char** argv) {
  log::init();
  raise_descriptor_limit();
  // Changes the environment, so it runs before GTK starts and before create_context starts its
  // thread.
  apply_graphics_workaround();

  const std::vector<std::string> args = arguments(argc, argv);
  static SetupInput input;
  input.intent = parse_launch_intent(args);
  input.start_hidden = starts_hidden(args, input.intent);

  // Before the keyring: a launch that only hands its arguments over neither waits on a keyring
  // that does not answer nor touches it or config.toml.
  if (hand_over_to_running_instance(app(), args)) return 0;

  init_session_key();
  if (session_key()) log::info(target::app, "session encrypted with a key from the system keyring");

  const AppContext context = create_context();

  if (!gtk_init_check(&argc, &argv)) fatal("error while running Zelto: cannot open the display");
  if (!set_default_window_icon(context)) fatal("icon");
  install_main_poster();
  // Runs once, when gtk_main below starts to iterate; G_SOURCE_REMOVE then drops the callback.
  g_idle_add(
      [](gpointer) {
        if (auto error = setup(app(), input.intent, input.start_hidden)) fatal("Failed to setup app: " + *error);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // The end of a desktop session (SIGTERM, SIGHUP) and Ctrl+C leave the way the tray's quit
  // does: what is queued reaches the disk, and running compiles end with their files.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop and not inside the signal handler, so calling GTK is
    // allowed. Keeping the source keeps the handler installed, so a second Ctrl+C does not kill
    // the process during the final flush.
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  // Returns after gtk_main_quit. A signal may end the loop before setup() has stored the proxy,
  // hence the null check below.
  gtk_main();
  // The answers of the last moment are still queued for the disk.
  if (app().proxy) app().proxy->offline.writes->flush();
  latex::end_compiles();
  return 0;
}

}  // namespace zelto
