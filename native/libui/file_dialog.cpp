// The open-file chooser: modal over its parent, returning once dismissed.
#include "internal.h"

extern "C" {

char* uiOpenFile(uiWindow* parent) {
  GtkWindow* owner = parent != nullptr ? GTK_WINDOW(parent->widget) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open File", owner, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Only files on disk can be handed back as a path.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  char* path = nullptr;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The path keeps the file system's bytes (not forced to UTF-8), so it
    // opens the very file chosen; a file without a local path is no choice.
    path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  }
  gtk_widget_destroy(dialog);
  return path;  // g_malloc'd, released by uiFreeText
}

}  // extern "C"
