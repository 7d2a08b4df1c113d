// Drag and drop on the window: the view's own handling (which would open a dropped file as a
// page) is kept out; every drag over the window is reported to the drop handler instead.

#include "platform/desktop/glib_signal.h"
#include "platform/desktop/web_window_detail.h"

#include <gtk/gtk.h>

namespace kestrel::desktop {

namespace {

using Impl = WebWindow::Impl;

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Atoms are interned, so comparing them is enough to match a target. The list belongs to the
// context and is not freed here.
bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

std::vector<std::string> paths_of(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  TextList uris(gtk_selection_data_get_uris(selection));
  for (gchar** u = uris.get(); u && *u; ++u) {
    if (Text file(g_filename_from_uri(*u, nullptr, nullptr)); file) paths.emplace_back(file.get());
  }
  return paths;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Motion after a leave means the drag is still over the view, so the pending Leave is cancelled
  // before it can be reported.
  if (self->leave_source) {
    g_source_remove(self->leave_source);
    self->leave_source = 0;
  }
  if (!offers_uris(context)) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    // TRUE even for a refused drag: it ends the emission, so the view's own handler never runs.
    return TRUE;
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!self->entered) {
    self->entered = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);  // answered in on_drag_data
  } else {
    self->report_drop(DropEvent::Kind::Over, {}, x, y);
  }
  return TRUE;
}

gboolean deferred_leave(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; a later
  // g_source_remove must not get a stale id.
  self->leave_source = 0;
  if (self->drop_pending) return G_SOURCE_REMOVE;
  self->entered = false;
  self->report_drop(DropEvent::Kind::Leave, {}, 0, 0);
  return G_SOURCE_REMOVE;
}

// GTK emits drag-leave just before drag-drop as well. Waiting for idle lets on_drag_drop set
// drop_pending first, and deferred_leave then reports nothing. The signal returns no value, so its
// emission has to be stopped by name.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!self->leave_source) self->leave_source = g_idle_add(deferred_leave, self);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!offers_uris(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  // Set before the data is asked for: on_drag_data serves both requests and tells a drop from an
  // entering drag by this flag alone.
  self->drop_pending = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = paths_of(selection);
  if (self->drop_pending) {
    self->drop_pending = false;
    self->entered = false;
    // A drop without a local file is finished as failed. The second flag stays FALSE so that the
    // source does not delete its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    self->report_drop(DropEvent::Kind::Drop, std::move(paths), x, y);
  } else {
    self->report_drop(DropEvent::Kind::Enter, std::move(paths), x, y);
  }
}

}  // namespace

// The view must exist by now, and `self` must outlive it, since the handlers keep its plain
// address.
void detail::connect_drag(WebWindow::Impl& self) {
  GtkWidget* view = GTK_WIDGET(self.view);
  connect_signal<gboolean(GtkWidget*, GdkDragContext*, gint, gint, guint)>(view, "drag-motion", on_drag_motion, &self);
  connect_signal<void(GtkWidget*, GdkDragContext*, guint)>(view, "drag-leave", on_drag_leave, &self);
  connect_signal<gboolean(GtkWidget*, GdkDragContext*, gint, gint, guint)>(view, "drag-drop", on_drag_drop, &self);
  connect_signal<void(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint)>(
      view, "drag-data-received", on_drag_data, &self);
}

}  // namespace kestrel::desktop
