#pragma once
// Owners of the GLib objects, errors, byte buffers, texts and lists the desktop layer holds: each
// is released once, on every way out. Private to the desktop layer, like GLib's headers.

#include "base/handle.h"

#include <glib-object.h>

namespace kestrel::desktop {

template <class T>
using Object = Handle<T, g_object_unref>;
using Error = Handle<GError, g_error_free>;
using Bytes = Handle<GBytes, g_bytes_unref>;
using Text = Handle<char, g_free>;
using TextList = Handle<gchar*, g_strfreev>;

// A list whose items are each released with `ReleaseItem`, and the list with them.
template <auto ReleaseItem>
void free_list(GSList* list) {
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(ReleaseItem));
}
template <auto ReleaseItem>
using List = Handle<GSList, free_list<ReleaseItem>>;

// A second owner of an object someone else holds.
template <class T>
Object<T> hold(T* object) {
  return Object<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace kestrel::desktop
