/*
 * Wraps the GTK main loop and carries C++ tasks into it. A task is moved to the heap and its
 * pointer given to GLib, which calls run_task and afterwards drop_task, where the task is freed.
 */
#include "platform/desktop/desktop.h"

#include "platform/desktop/glib_handle.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace kestrel::desktop {

std::expected<void, std::string> init() {
  // GTK reads no command line of ours; a missing display is the one failure that matters.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  return {};
}

void run_loop() { gtk_main(); }

void quit_loop() {
  // Outside a running loop gtk_main_quit would log a critical message, so the call then does
  // nothing.
  if (gtk_main_level() > 0) gtk_main_quit();
}

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  // Ends the source, so a timer set by after() fires once instead of repeating.
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); }

}  // namespace

void post(Task task) {
  auto owned = std::make_unique<Task>(std::move(task));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, owned.release(), drop_task);
}

void after(unsigned milliseconds, Task task) {
  auto owned = std::make_unique<Task>(std::move(task));
  g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_task, owned.release(), drop_task);
}

std::expected<void, std::string> open_uri(std::string_view uri) {
  const std::string text(uri);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
    Error error(raw);
    return std::unexpected(std::string(error ? error->message : "no handler"));
  }
  return {};
}

}  // namespace kestrel::desktop
