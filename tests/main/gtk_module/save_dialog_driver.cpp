// A GTK module that the save-dialog tests have the client load (GTK_MODULES): it answers the
// file chooser from inside the client, as a person at the screen would, and writes down what
// the dialog showed. The environment tells it what to do:
//   ZELTO_DIALOG_REPORT   the file it appends its lines to
//   ZELTO_DIALOG_SAVE_AS  the path to type and accept; unset: press Cancel
//   ZELTO_DIALOG_REPLACE  "yes": answer GTK's question before replacing a file with Replace;
//                         otherwise with Cancel, and then cancel the dialog

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kState = "zelto-driver-state";
enum State { unseen, accepted, declined };

void report(const std::string& line) {
  const char* path = g_getenv("ZELTO_DIALOG_REPORT");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string owned(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string label_of(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  const char* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label ? label : "";
}

int state_of(GtkWidget* dialog) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), kState)); }
void set_state(GtkWidget* dialog, State state) { g_object_set_data(G_OBJECT(dialog), kState, GINT_TO_POINTER(state)); }

GtkFileChooserConfirmation on_confirm_overwrite(GtkFileChooser* chooser, gpointer) {
  report("asked to replace " + owned(gtk_file_chooser_get_filename(chooser)));
  return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;  // GTK's own question comes up
}

// Run from an idle of their own: the dialog may answer in a nested main loop, which the poll
// below must keep serving.
gboolean press_cancel(gpointer data) {
  report("cancel " + owned(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(data))));
  gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CANCEL);
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

// The whole path typed into the name field, as a user may: the field resolves it at once, where
// a change of folder would be loaded in the background.
gboolean type_and_accept(gpointer data) {
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(data), g_getenv("ZELTO_DIALOG_SAVE_AS"));
  report("accept");
  gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_ACCEPT);
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

void on_chooser(GtkWidget* widget) {
  GtkDialog* dialog = GTK_DIALOG(widget);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  const char* title = gtk_window_get_title(GTK_WINDOW(widget));
  switch (state_of(widget)) {
    case unseen:
      set_state(widget, accepted);
      report(std::string("title=") + (title ? title : ""));
      report("accept-button=" + label_of(dialog, GTK_RESPONSE_ACCEPT));
      report("cancel-button=" + label_of(dialog, GTK_RESPONSE_CANCEL));
      report("name=" + owned(gtk_file_chooser_get_current_name(chooser)));
      g_signal_connect(widget, "confirm-overwrite", G_CALLBACK(on_confirm_overwrite), nullptr);
      g_idle_add(g_getenv("ZELTO_DIALOG_SAVE_AS") ? type_and_accept : press_cancel, g_object_ref(widget));
      break;
    case declined:  // the old file is kept: the user gives up
      set_state(widget, accepted);
      g_idle_add(press_cancel, g_object_ref(widget));
      break;
  }
}

void on_question(GtkWidget* widget) {
  if (state_of(widget) != unseen) return;
  set_state(widget, accepted);
  gchar* text = nullptr;
  g_object_get(widget, "text", &text, nullptr);
  report("question=" + owned(text));
  const bool replace = g_strcmp0(g_getenv("ZELTO_DIALOG_REPLACE"), "yes") == 0;
  report(replace ? "replace" : "keep");
  if (!replace) set_state(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(widget))), declined);
  gtk_dialog_response(GTK_DIALOG(widget), replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
}

gboolean poll(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at; at = at->next) {
    GtkWidget* widget = GTK_WIDGET(at->data);
    if (!gtk_widget_get_mapped(widget)) continue;
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(widget));
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget)) on_chooser(widget);
    else if (GTK_IS_MESSAGE_DIALOG(widget) && parent && GTK_IS_FILE_CHOOSER_DIALOG(parent)) on_question(widget);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) { g_timeout_add(50, poll, nullptr); }
