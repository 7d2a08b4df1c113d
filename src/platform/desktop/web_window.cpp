#include "platform/desktop/web_window.h"

#include "base/handle.h"
#include "base/log.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/dialogs.h"
#include "platform/desktop/file_stream.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <system_error>

namespace kestrel::desktop {

namespace {

constexpr std::string_view kLogTarget = log::targets::kRoot;

// Owners of the GLib, GTK and WebKit objects this file holds: each is released once, on every
// way out. The window itself is not among them: GTK's list of top-levels owns it until it is
// destroyed, and its web view goes with it.
template <class T>
using Object = Handle<T, g_object_unref>;
using Bytes = Handle<GBytes, g_bytes_unref>;
using Text = Handle<char, g_free>;
using TextList = Handle<gchar*, g_strfreev>;
using Headers = Handle<SoupMessageHeaders, soup_message_headers_unref>;
using UserScript = Handle<WebKitUserScript, webkit_user_script_unref>;
using ScriptReply = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// A second owner of an object someone else holds.
template <class T>
Object<T> hold(T* object) {
  return Object<T>(static_cast<T*>(g_object_ref(object)));
}

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

struct SchemeEntry {
  SchemeHandler handler;
  // Only the app scheme: requests must name the app host.
  std::string required_prefix;
};

// The body as a stream the view reads, and its length.
std::pair<Object<GInputStream>, gint64> body_stream(SchemeResponse& response) {
  if (response.file) {
    auto& part = *response.file;
    const auto length = static_cast<gint64>(part.length);
    return {Object<GInputStream>(new_file_range_stream(std::move(part.file), part.offset, part.length)), length};
  }
  Bytes bytes;
  if (!response.owned.empty()) {
    // The text moves into the GBytes, which frees it once the view has read the stream.
    auto owned = std::make_unique<std::string>(std::move(response.owned));
    const char* data = owned->data();
    const std::size_t size = owned->size();
    bytes.reset(g_bytes_new_with_free_func(
        data, size, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); }, owned.release()));
  } else {
    bytes.reset(g_bytes_new_static(response.shared.data(), response.shared.size()));
  }
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  return {Object<GInputStream>(g_memory_input_stream_new_from_bytes(bytes.get())), length};
}

// The header fields the page sees. The view keeps the type and length given to the response only
// as its own record; the page's fetch reads header fields alone, so both are fields here too.
Headers response_headers(const SchemeResponse& response, gint64 length) {
  Headers headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers.get(), "Content-Type", response.content_type.c_str());
  }
  soup_message_headers_set_content_length(headers.get(), static_cast<goffset>(length));
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  return headers;
}

// Main thread.
void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto [stream, length] = body_stream(response);
  Object<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(answer.get(), response_headers(response, length).release());
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

// The request a late answer finishes. Its owner is released on the main thread, where the
// answer is given.
struct SchemeResponder::Request {
  Object<WebKitURISchemeRequest> request;
};

SchemeResponder::SchemeResponder(std::unique_ptr<Request> request) : request_(std::move(request)) {}
SchemeResponder::SchemeResponder(SchemeResponder&&) noexcept = default;
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    if (request_) std::move(*this).reject(500, "No answer was given");
    request_ = std::move(other.request_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (request_) std::move(*this).reject(500, "No answer was given");
}

void SchemeResponder::resolve(SchemeResponse response) && {
  if (!request_) return;
  post([held = std::move(request_), response = std::move(response)]() mutable {
    finish_scheme(held->request.get(), std::move(response));
  });
}

void SchemeResponder::reject(int status, std::string text) && {
  SchemeResponse failure;
  failure.status = status;
  failure.owned = std::move(text);
  std::move(*this).resolve(std::move(failure));
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* entry = static_cast<const SchemeEntry*>(data);
  SchemeRequest in;
  in.uri = text_or_empty(webkit_uri_scheme_request_get_uri(request));
  in.path = text_or_empty(webkit_uri_scheme_request_get_path(request));
  in.method = text_or_empty(webkit_uri_scheme_request_get_http_method(request));
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) in.range = range;
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) in.origin = origin;
  }
  if (!entry->required_prefix.empty() && !in.uri.starts_with(entry->required_prefix)) {
    SchemeResponse refused;
    refused.status = 403;
    finish_scheme(request, std::move(refused));
    return;
  }
  SchemeResponse response = entry->handler(in);
  if (!response.deferred) return finish_scheme(request, std::move(response));
  // The request is kept until its late answer arrives.
  response.deferred(SchemeResponder(std::make_unique<SchemeResponder::Request>(hold(request))));
}

// One page message and what its answer needs: the reply, and the JavaScript context of the
// message's value. The answer's value is made in that context and no other: WebKit serialises a
// reply value through the context it belongs to, and a value of a context of our own brought the
// engine down after a few hundred replies. Both are held until the answer has been sent.
struct ReplyTarget {
  ScriptReply reply;
  Object<JSCContext> context;
};

// Main thread.
void send_reply(const ReplyTarget& target, const std::string& body) {
  Object<JSCValue> value(jsc_value_new_string(target.context.get(), body.c_str()));
  webkit_script_message_reply_return_value(target.reply.get(), value.get());
}

// The answer to one page message: the first answer is sent, any later one dropped. Whichever
// thread answers or lets go last, the reply and its context are used and released on the main
// thread; a message never answered gets WebKit's own answer (undefined) once its reply goes.
class PendingReply {
 public:
  explicit PendingReply(ReplyTarget target) : target_(std::move(target)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_.load()) post([target = std::move(target_)] {});
  }

  void answer(std::string body) {
    if (answered_.exchange(true)) return;
    post([target = std::move(target_), body = std::move(body)] { send_reply(target, body); });
  }

 private:
  ReplyTarget target_;  // taken by the one answer
  std::atomic<bool> answered_ = false;
};

}  // namespace

struct WebWindow::Impl {
  WindowOptions options;
  Handlers handlers;
  std::string origin;
  // Members go in reverse order: the content manager and the web context are released before
  // the scheme entries their handlers point to.
  std::vector<std::unique_ptr<SchemeEntry>> schemes;
  Object<WebKitWebContext> context;
  Object<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;  // owned by GTK's list of top-levels until destroyed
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

namespace {

using Impl = WebWindow::Impl;

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (self->navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log::warn(kLogTarget, "Navigation to {} refused", uri);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_page_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->handlers.on_close_request) self->handlers.on_close_request();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->handlers.on_close_request) self->handlers.on_close_request();
  return TRUE;  // the close routine destroys the window itself
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->destroyed = true;
  self->window = nullptr;
  self->view = nullptr;
  quit_loop();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the window's own destroy()
  log::error(kLogTarget, "The web view's process ended ({})",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const std::string page_uri = self->view ? text_or_empty(webkit_web_view_get_uri(self->view)) : std::string();
  std::string text;
  if (jsc_value_is_string(value)) text = text_or_empty(Text(jsc_value_to_string(value)).get());
  auto pending = std::make_shared<PendingReply>(
      ReplyTarget{ScriptReply(webkit_script_message_reply_ref(reply)), hold(jsc_value_get_context(value))});
  MessageReply answer = [pending](std::string body) { pending->answer(std::move(body)); };
  if (self->handlers.on_message) {
    self->handlers.on_message(page_uri, std::move(text), std::move(answer));
  } else {
    answer("null");
  }
  return TRUE;
}

// ---- Drag and drop: the view's own handling (which would open a dropped file as a page) is kept
// out; every drag over the window is reported instead.

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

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
  if (self->leave_source) {
    g_source_remove(self->leave_source);
    self->leave_source = 0;
  }
  if (!offers_uris(context)) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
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
  self->leave_source = 0;
  if (self->drop_pending) return G_SOURCE_REMOVE;
  self->entered = false;
  self->report_drop(DropEvent::Kind::Leave, {}, 0, 0);
  return G_SOURCE_REMOVE;
}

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
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    self->report_drop(DropEvent::Kind::Drop, std::move(paths), x, y);
  } else {
    self->report_drop(DropEvent::Kind::Enter, std::move(paths), x, y);
  }
}

void connect_drag(Impl* self) {
  GtkWidget* view = GTK_WIDGET(self->view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), self);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), self);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), self);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), self);
}

Object<WebKitWebContext> make_context(const WindowOptions& options) {
  std::error_code ignored;
  std::filesystem::create_directories(options.data_dir, ignored);
  std::filesystem::create_directories(options.cache_dir, ignored);
  // Persistent (not ephemeral): the page's local storage survives restarts.
  Object<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(), nullptr));
  return Object<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
}

void register_scheme(Impl* self, const std::string& scheme, SchemeHandler handler, std::string required_prefix) {
  auto entry = std::make_unique<SchemeEntry>(SchemeEntry{std::move(handler), std::move(required_prefix)});
  webkit_web_context_register_uri_scheme(self->context.get(), scheme.c_str(), on_scheme_request, entry.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  self->schemes.push_back(std::move(entry));
}

void configure_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
}

}  // namespace

WebWindow::WebWindow(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebWindow::~WebWindow() {
  destroy();
  if (impl_->leave_source) g_source_remove(impl_->leave_source);
}

std::expected<std::unique_ptr<WebWindow>, std::string> WebWindow::create(WindowOptions options, Handlers handlers) {
  if (options.app_scheme.empty() || !options.app_handler) return std::unexpected(std::string("no app scheme"));
  // Everything made here belongs to `impl` as soon as it exists, so a failure part way releases it.
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  self->origin = options.app_scheme + "://app";
  self->handlers = std::move(handlers);
  self->options = std::move(options);
  const WindowOptions& o = self->options;

  self->context = make_context(o);
  register_scheme(self, o.app_scheme, o.app_handler, self->origin + "/");
  for (const auto& [scheme, handler] : o.extra_schemes) register_scheme(self, scheme, handler, {});

  self->content.reset(webkit_user_content_manager_new());
  UserScript script(webkit_user_script_new(o.host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(self->content.get(), script.get());
  const std::string signal = "script-message-with-reply-received::" + o.message_handler;
  g_signal_connect(self->content.get(), signal.c_str(), G_CALLBACK(on_message), self);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content.get(),
                                                                              o.message_handler.c_str(), nullptr)) {
    return std::unexpected(std::string("cannot register the page's message handler"));
  }

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context.get(),
                                            "user-content-manager", self->content.get(), nullptr));
  configure_settings(self->view);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  g_signal_connect(self->view, "create", G_CALLBACK(on_create), self);
  g_signal_connect(self->view, "close", G_CALLBACK(on_page_close), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self);
  connect_drag(self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window);
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_focus_on_map(window, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view));  // takes the view's floating reference
  g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), self);
  gtk_widget_show(GTK_WIDGET(self->view));  // the window itself stays hidden until show()
  gtk_widget_realize(self->window);

  const std::string start = self->origin + o.start_path;
  webkit_web_view_load_uri(self->view, start.c_str());
  return std::make_unique<WebWindow>(Key{}, std::move(impl));
}

const std::string& WebWindow::origin() const { return impl_->origin; }

bool is_origin_uri(std::string_view origin, std::string_view uri) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool WebWindow::is_app_uri(std::string_view uri) const { return is_origin_uri(impl_->origin, uri); }

std::expected<void, std::string> WebWindow::set_icon(const RgbaIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected(std::string("icon bytes do not match its size"));
  }
  if (!impl_->window) return std::unexpected(std::string("window is gone"));
  // The pixbuf copies the bytes, so the caller's span need not outlive it.
  Bytes bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  Object<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4));
  if (!pixbuf) return std::unexpected(std::string("cannot make the icon image"));
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf.get());
  return {};
}

void WebWindow::show() {
  if (impl_->window) gtk_widget_show(impl_->window);
}

void WebWindow::focus() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void WebWindow::destroy() {
  if (!impl_->window) return;
  // The page's process goes with the window, at once: left to notice the program's end by
  // itself, a busy one (still starting its page) lingers for seconds after the program.
  if (impl_->view) webkit_web_view_terminate_web_process(impl_->view);
  gtk_widget_destroy(impl_->window);  // on_destroy clears the pointers
}

bool WebWindow::destroyed() const { return impl_->destroyed; }

void WebWindow::run_script(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::open_dialog(const OpenDialogOptions& options,
                            std::function<void(std::optional<std::vector<std::string>>)> done) {
  if (!impl_->window) return done(std::nullopt);
  show_open_dialog(GTK_WINDOW(impl_->window), options, std::move(done));
}

void WebWindow::save_dialog(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) {
  if (!impl_->window) return done(std::nullopt);
  show_save_dialog(GTK_WINDOW(impl_->window), options, std::move(done));
}

void WebWindow::message_box(const std::string& text, MessageKind kind, bool confirm, std::function<void(bool)> done) {
  if (!impl_->window) return done(false);
  show_message_box(GTK_WINDOW(impl_->window), text, kind, confirm, std::move(done));
}

}  // namespace kestrel::desktop
