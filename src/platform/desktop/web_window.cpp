// The window: its web view and settings, the page's messages and their answers, and the policy
// that keeps the view on the program's own origin.

#include "platform/desktop/web_window.h"

#include "base/log.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/dialogs.h"
#include "platform/desktop/glib_signal.h"
#include "platform/desktop/web_window_detail.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <system_error>

namespace kestrel::desktop {

namespace {

constexpr std::string_view kLogTarget = log::targets::kRoot;

using detail::ScriptReply;
using detail::text_or_empty;
using detail::UserScript;
using Impl = WebWindow::Impl;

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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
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

Object<WebKitWebContext> make_context(const WindowOptions& options) {
  std::error_code ignored;
  std::filesystem::create_directories(options.data_dir, ignored);
  std::filesystem::create_directories(options.cache_dir, ignored);
  // Persistent (not ephemeral): the page's local storage survives restarts.
  Object<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(), nullptr));
  return Object<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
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
  detail::register_scheme(*self, o.app_scheme, o.app_handler, self->origin + "/");
  for (const auto& [scheme, handler] : o.extra_schemes) detail::register_scheme(*self, scheme, handler, {});

  self->content.reset(webkit_user_content_manager_new());
  UserScript script(webkit_user_script_new(o.host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(self->content.get(), script.get());
  const std::string signal = "script-message-with-reply-received::" + o.message_handler;
  connect_signal<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
      self->content.get(), signal.c_str(), on_message, self);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content.get(),
                                                                              o.message_handler.c_str(), nullptr)) {
    return std::unexpected(std::string("cannot register the page's message handler"));
  }

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context.get(),
                                            "user-content-manager", self->content.get(), nullptr));
  configure_settings(self->view);
  connect_signal<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(self->view, "decide-policy",
                                                                                            on_decide_policy, self);
  connect_signal<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(self->view, "create", on_create, self);
  connect_signal<void(WebKitWebView*)>(self->view, "close", on_page_close, self);
  connect_signal<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(self->view, "web-process-terminated",
                                                                          on_web_process_terminated, self);
  detail::connect_drag(*self);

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
  connect_signal<gboolean(GtkWidget*, GdkEvent*)>(self->window, "delete-event", on_delete, self);
  connect_signal<void(GtkWidget*)>(self->window, "destroy", on_destroy, self);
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

std::expected<void, std::string> WebWindow::set_icon(const RgbaIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected(std::string("icon bytes do not match its size"));
  }
  if (!impl_->window) return std::unexpected(std::string("window is gone"));
  // The pixbuf copies the bytes, so the caller's span need not outlive it.
  Bytes bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  Object<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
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
