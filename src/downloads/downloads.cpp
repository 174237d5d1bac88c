/*
 * Connects WebKit's download signals to the rules that choose a destination and announce the end.
 * attach_downloads listens on the web context, and each download of the main view then gets its
 * own handlers. What one handler must tell another hangs on the download object: a failure mark,
 * the asked name and the reservation of its path. The set of reservations is shared by the whole
 * process and has no lock, so everything here must run on the main thread.
 */
#include "downloads/downloads.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <set>
#include <system_error>

#include "downloads/download_rules.hpp"
#include "notifications/notifications.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "proxy/proxy.hpp"
#include "shell/language.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// Keys of the data hung on a download object. The failure mark is a bare non-null pointer; the
// other two own memory that their destroy functions free.
constexpr const char* kFailed = "zelto-download-failed";
constexpr const char* kAskedName = "zelto-download-name";
constexpr const char* kReservation = "zelto-download-reservation";

// The destinations of the downloads still running. The web view creates a file only once its
// answer has come, so two downloads decided in one moment would otherwise pick the same name.
std::multiset<fs::path>& reserved_destinations() {
  // A multiset, because two downloads may hold the same path, as when the user picks one file
  // twice in the dialog.
  static std::multiset<fs::path> reserved;
  return reserved;
}

// Held by the download object: released when it finishes, or at the latest when it goes.
void reserve(WebKitDownload* download, const fs::path& destination) {
  reserved_destinations().insert(destination);
  // GLib runs this callback when the key is cleared or replaced or the object is finalized, so an
  // early release is not repeated later.
  g_object_set_data_full(G_OBJECT(download), kReservation, new fs::path(destination), [](gpointer data) {
    auto* path = static_cast<fs::path*>(data);
    auto& reserved = reserved_destinations();
    // Erasing by iterator takes away one entry; erasing by value would also drop another
    // download's equal reservation.
    if (const auto at = reserved.find(*path); at != reserved.end()) reserved.erase(at);
    delete path;
  });
}

// GSettings aborts the program when a schema it is asked to open is not installed. Looking it up
// first lets on_download do without the dialog instead.
bool file_chooser_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gtk.Settings.FileChooser", TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

// Without a proxy there is no setting to read: asking is the default.
bool ask_download_location(App& app) { return !app.proxy || app.proxy->config.read()->ask_download_location; }

// The native save dialog, run modally; the chosen path, or none when the user did not choose.
std::optional<fs::path> ask_destination(App& app, const fs::path& folder, const std::string& name) {
  const bool french = is_french();
  const Window* main = app.window("main");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      french ? "Enregistrer le fichier" : "Save file", main ? main->window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
      french ? "Enregistrer" : "Save", french ? "Annuler" : "Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // on_download sets `overwrite` for a chosen path on the strength of this confirmation; without
  // it a file could be replaced unasked.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::error_code ec;
  gtk_file_chooser_set_current_folder(chooser, fs::absolute(folder, ec).c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  std::optional<fs::path> chosen;
  // This runs a nested main loop, so other signals, those of other downloads included, can be
  // handled before it returns.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path, which then counts as no choice. The string is ours
    // to free.
    if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      chosen = fs::path(file);
      g_free(file);
    }
  }
  // A native dialog is an object but no widget: destroying it takes it off the screen, and the
  // unref gives back the reference from its creation.
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  g_object_unref(dialog);
  return chosen;
}

std::string request_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Passes WebKit's suggestion to on_download, which replaces it with the real destination, and
// hands that back as a file URI. TRUE marks the signal as handled, after a cancel too.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  DownloadRequested requested{request_url(download), suggested ? suggested : ""};
  if (!on_download(app(), requested)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  // g_filename_to_uri refuses relative paths, and is_taken compares reservations in absolute form.
  const fs::path destination = fs::absolute(requested.destination, ec);
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, requested.overwrite);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  // Reserved past both cancel branches, so a download turned down here never blocks a name.
  reserve(download, destination);
  g_object_set_data_full(G_OBJECT(download), kAskedName, g_strdup(requested.name.c_str()), g_free);
  return TRUE;
}

// WebKit emits "finished" after "failed" as well, so the failure is only marked here and
// on_finished reports it.
void on_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), kFailed, GINT_TO_POINTER(1));
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadFinished finished{request_url(download), std::nullopt,
                            g_object_get_data(G_OBJECT(download), kFailed) == nullptr};
  if (const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kAskedName)))
    finished.name = name;
  // Clearing the key runs its destroy function, so the path is free at once even if something
  // still holds the download object.
  g_object_set_data(G_OBJECT(download), kReservation, nullptr);
  // Null for a download cancelled before it had a destination. The path then stays empty and
  // download_notice gives no notice.
  if (const gchar* uri = webkit_download_get_destination(download)) {
    if (gchar* file = g_filename_from_uri(uri, nullptr, nullptr)) {
      finished.path = fs::path(file);
      g_free(file);
    }
  }
  on_download(app(), finished);
}

// The context is shared by every window; only downloads of window "main"'s view are ours.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  const Window* main = app().window("main");
  if (!main || webkit_download_get_web_view(download) != main->view) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

// Windows share one context, so a second call would connect the signal again and handle each
// download twice. The mark on the context prevents this; its value is only tested for null.
void attach_downloads(App& app, WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  static constexpr const char* kAttached = "zelto-downloads";
  if (g_object_get_data(G_OBJECT(context), kAttached)) return;
  g_object_set_data(G_OBJECT(context), kAttached, &app);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

bool on_download(App& app, DownloadRequested& download) {
  const fs::path folder = download_folder();
  const std::string name = download_name(download.destination.native(), download.url);
  download.name = name;
  bool ask = ask_download_location(app);  // the read lock is let go before any dialog
  if (ask && !file_chooser_schema_installed()) {
    log::warn(target::app, "GTK file chooser schema missing: saving to the Downloads folder");
    ask = false;
  }
  if (ask) {
    // The fitted name is just the dialog's proposal; what the user finally enters is taken as it
    // stands.
    const auto chosen = ask_destination(app, folder, fit_download_name(name));
    if (!chosen) return false;
    download.destination = *chosen;
    download.name = utf8_lossy(chosen->filename().native());
    download.overwrite = true;  // the dialog asked the user before replacing a file
    return true;
  }
  // With the reservations, two downloads of "a.txt" started together get "a.txt" and "a (1).txt"
  // although neither file exists yet.
  download.destination = unique_download_path(folder, name, reserved_destinations());
  std::error_code ignored;
  if (!folder.empty()) fs::create_directories(folder, ignored);
  return true;
}

bool on_download(App& app, const DownloadFinished& download) {
  const auto notice = download_notice(download.path, download.success, is_french(), download.name);
  if (notice)
    notify_with_custom_actions("Zelto", notice->body, notice->actions, notification_sink(app), notice->folder);
  return true;
}

}  // namespace zelto
