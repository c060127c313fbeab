// Message boxes: modal over their parent, returning once dismissed.
#include "internal.h"

namespace {

// A long word (a name, a path) wraps anywhere instead of widening the box.
void wrap_anywhere(GtkWidget* box) {
  GList* children = gtk_container_get_children(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))));
  for (GList* i = children; i != nullptr; i = i->next) {
    if (GTK_IS_LABEL(i->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(i->data), PANGO_WRAP_WORD_CHAR);
  }
  g_list_free(children);
}

// The response the user gave (GTK_RESPONSE_YES, ...) or one for a closed box.
int message(uiWindow* parent, const char* title, const char* description, GtkMessageType type,
            GtkButtonsType buttons = GTK_BUTTONS_OK) {
  const std::string t = korvane_ui::valid_text(title);
  const std::string d = korvane_ui::valid_text(description);
  GtkWindow* owner = parent != nullptr ? GTK_WINDOW(parent->widget) : nullptr;
  GtkWidget* box =
      gtk_message_dialog_new(owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, buttons, "%s", t.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", d.c_str());
  gtk_window_set_title(GTK_WINDOW(box), t.c_str());
  wrap_anywhere(box);
  // The box is found by its title, not by the generic name of its kind.
  atk_object_set_name(gtk_widget_get_accessible(box), t.c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response;
}

}  // namespace

extern "C" {

void uiMsgBox(uiWindow* parent, const char* title, const char* description) {
  message(parent, title, description, GTK_MESSAGE_INFO);
}

void uiMsgBoxError(uiWindow* parent, const char* title, const char* description) {
  message(parent, title, description, GTK_MESSAGE_ERROR);
}

int uiMsgBoxQuestion(uiWindow* parent, const char* title, const char* description) {
  return message(parent, title, description, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES ? 1 : 0;
}

}  // extern "C"
