#pragma once
// Pieces shared by the window's sources: the window's state, and what the window asks of its
// scheme server (web_scheme.cpp) and of its drag and drop (web_drop.cpp). Private to the desktop
// layer, like WebKit's headers.

#include "platform/desktop/glib_handle.h"
#include "platform/desktop/web_window.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::desktop::detail {

// Owners of the libsoup and WebKit records the window holds, released once on every way out.
using Headers = Handle<SoupMessageHeaders, soup_message_headers_unref>;
using UserScript = Handle<WebKitUserScript, webkit_user_script_unref>;
using ScriptReply = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

inline std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

struct SchemeEntry {
  SchemeHandler handler;
  // Only the app scheme: requests must name the app host.
  std::string required_prefix;
};

}  // namespace kestrel::desktop::detail

namespace kestrel::desktop {

// The window and what it holds. The window itself is not among the owned objects: GTK's list of
// top-levels owns it until it is destroyed, and its web view goes with it.
struct WebWindow::Impl {
  WindowOptions options;
  Handlers handlers;
  std::string origin;
  // Members go in reverse order: the content manager and the web context are released before
  // the scheme entries their handlers point to.
  std::vector<std::unique_ptr<detail::SchemeEntry>> schemes;
  Object<WebKitWebContext> context;
  Object<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;    // owned by GTK's list of top-levels until destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  bool destroyed = false;
  // Drag state: whether a drop waits for its data, whether the enter was reported, and the
  // deferred leave (GTK sends a leave right before every drop).
  bool drop_pending = false;
  bool entered = false;
  guint leave_source = 0;

  bool navigation_allowed(std::string_view uri) const { return is_origin_uri(origin, uri) || uri == "about:blank"; }
  void report_drop(DropEvent::Kind kind, std::vector<std::string> paths, int x, int y) {
    if (handlers.on_drop) handlers.on_drop(DropEvent{kind, std::move(paths), x, y});
  }
};

}  // namespace kestrel::desktop

namespace kestrel::desktop::detail {

// Answers every request for `scheme` in the window's web context with `handler`, and registers
// the scheme as secure and CORS-enabled. A non-empty `required_prefix` refuses (403) any request
// whose address does not start with it.
void register_scheme(WebWindow::Impl& self, const std::string& scheme, SchemeHandler handler,
                     std::string required_prefix);

// Reports every drag over the window's view to its drop handler, in place of the view's own
// handling (which would open a dropped file as a page).
void connect_drag(WebWindow::Impl& self);

}  // namespace kestrel::desktop::detail
