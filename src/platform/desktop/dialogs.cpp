/*
 * Shows GTK's file choosers and message boxes without waiting for the user: each show function
 * returns and the answer arrives later through the done callback. That callback travels as a heap
 * object whose pointer is the signal's user data; the response handler takes ownership back,
 * closes the dialog and then calls it. The two file choosers share the helpers that set the
 * filters and the starting folder.
 */
#include "platform/desktop/dialogs.h"

#include "platform/desktop/glib_handle.h"
#include "platform/desktop/glib_signal.h"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace kestrel::desktop {

namespace {

// "*.[sS][wW][fF]": GTK 3's patterns match case-sensitively, while extensions name a type in any
// letter case.
std::string any_case_pattern(const std::string& extension) {
  // For example "mp4" becomes "*.[mM][pP]4": each letter turns into a set of its two cases and the
  // digit stays as it is.
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside brackets a wildcard stands for itself, so it matches only that character.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // A lone star must skip the conversion, which would make it "*.[*]" and match only names
      // that end in a dot and a star.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A folder opens the dialog in it; a file opens it in the file's folder with the file named.
void start_at(GtkFileChooser* chooser, const std::optional<std::string>& path, bool name_file) {
  if (!path || path->empty()) return;
  std::error_code ec;
  const std::filesystem::path p(*path);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  // With "/tmp/out.gif", when that is no folder, the dialog opens in "/tmp" and, for saving,
  // proposes "out.gif". A bare "out.gif" has no parent, so only the name is set; a parent that
  // does not exist likewise leaves the folder unset.
  if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  }
  if (name_file && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

template <class Done>
struct ChooserState {
  // A native chooser is a plain GObject that its parent window does not keep alive, so this
  // reference must last until the response.
  Object<GtkFileChooserNative> native;
  Done done;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  List<g_free> names(gtk_file_chooser_get_filenames(chooser));
  for (GSList* n = names.get(); n; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
  return paths;
}

using OpenDone = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveDone = std::function<void(std::optional<std::string>)>;

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserState<OpenDone>> state(static_cast<ChooserState<OpenDone>*>(data));
  std::optional<std::vector<std::string>> result;
  // A response other than accept leaves the result without a value, which is how the caller learns
  // of a cancel.
  if (response == GTK_RESPONSE_ACCEPT) result = chosen_paths(GTK_FILE_CHOOSER(dialog));
  // The dialog goes before done runs, so the callback can open another one.
  state->native.reset();
  state->done(std::move(result));
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserState<SaveDone>> state(static_cast<ChooserState<SaveDone>*>(data));
  std::optional<std::string> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns null when the choice has no local file name; the caller then gets no value, as
    // after a cancel.
    if (Text name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))); name) result = name.get();
  }
  state->native.reset();
  state->done(std::move(result));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, OpenDone done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // A folder choice is limited to one, even when multiple is set.
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.directory);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!options.directory) add_filters(chooser, options.filters);
  start_at(chooser, options.default_path, false);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto state = std::make_unique<ChooserState<OpenDone>>(
      ChooserState<OpenDone>{Object<GtkFileChooserNative>(native), std::move(done)});
  connect_signal<void(GtkNativeDialog*, gint)>(GTK_NATIVE_DIALOG(native), "response", on_open_response,
                                               state.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options, SaveDone done) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  start_at(chooser, options.default_path, true);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto state = std::make_unique<ChooserState<SaveDone>>(
      ChooserState<SaveDone>{Object<GtkFileChooserNative>(native), std::move(done)});
  connect_signal<void(GtkNativeDialog*, gint)>(GTK_NATIVE_DIALOG(native), "response", on_save_response,
                                               state.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_message_box(GtkWindow* parent, const std::string& text, MessageKind kind, bool confirm,
                      std::function<void(bool)> done) {
  // Error and warning win over confirm for the icon only. The buttons follow confirm alone, so a
  // warning that asks has the warning icon with OK and Cancel.
  const GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                              : confirm                      ? GTK_MESSAGE_QUESTION
                                                             : GTK_MESSAGE_INFO;
  // The text goes in through "%s" because this argument is a printf format, in which a percent
  // sign of the text would be read as a conversion.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(parent));
  auto owned = std::make_unique<std::function<void(bool)>>(std::move(done));
  connect_signal<void(GtkDialog*, gint)>(
      GTK_DIALOG(dialog), "response",
      [](GtkDialog* d, gint response, gpointer data) {
        // Cancel and closing the window arrive as responses other than OK and answer false, even
        // for a box whose single button is OK.
        std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
        gtk_widget_destroy(GTK_WIDGET(d));
        (*answer)(response == GTK_RESPONSE_OK);
      },
      owned.release());
  gtk_widget_show(dialog);
}

}  // namespace kestrel::desktop
