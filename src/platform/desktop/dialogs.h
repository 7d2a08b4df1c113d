#pragma once
// The native dialogs of the web window, shown modal to it and answered on the main thread.
// Private to the desktop layer: the window is GTK's, declared here without GTK's headers.

#include "platform/desktop/web_window.h"

typedef struct _GtkWindow GtkWindow;

namespace kestrel::desktop {

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done);
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);
void show_message_box(GtkWindow* parent, const std::string& text, MessageKind kind, bool confirm,
                      std::function<void(bool)> done);

}  // namespace kestrel::desktop
