// ui_host: serves the embedded front end over HTTP on 127.0.0.1 and answers its command calls
// through the program's real dispatcher, so the page can be run and tested in a browser.
//
//   ui_host [--port N]      N = 0 or no option: a free port is chosen
//
// The first line on standard output is the page's address, "http://127.0.0.1:PORT/". Runs until
// SIGINT or SIGTERM. Requests are answered only when they come from this origin: the Host header
// must name 127.0.0.1 or localhost with this port, an Origin header (required for command calls)
// must be this origin, and a browser's Sec-Fetch-Site must say same-origin or none.
//
// Routes: GET /<file> the embedded files (HTML pages load the host script first: the page's host
// object that the program's window runs too, src/app/host_scripts/page_host.js);
// POST /__host/invoke/<command> with the JSON arguments as the body,
// answered with {"ok":true,"value":…} or {"ok":false,"error":"…"}; GET /__host/asset?<path>
// local files of the preview folder (the path percent-encoded as one component), with ranges;
// GET /__host/preview-frame/<movie id>/<step> a preview picture as bytes (app/preview_frame_route.h).
#include "app/asset_protocol.h"
#include "app/dispatcher.h"
#include "app/embedded_assets.h"
#include "app/preview_frame_route.h"
#include "app/startup.h"
#include "base/log.h"
#include "platform/process.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kestrel;

constexpr std::string_view kInvokePrefix = "/__host/invoke/";
constexpr std::string_view kAssetPath = "/__host/asset";
constexpr std::string_view kHostScript = "/__host/host.js";
constexpr std::string_view kPreviewFramePrefix = "/__host/preview-frame/";
// Command arguments beyond this size are refused (a movie sent as bytes stays well below it).
constexpr std::size_t kMaxBodyBytes = 512u * 1024 * 1024;

template <class T>
struct GDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GDeleter<T>>;

std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The page with the host script loaded before any of its own: right after the <head> tag, or at
// the very start when there is none.
std::string with_host_script(std::string_view html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kHostScript);
  std::string lower(html);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  if (auto head = lower.find("<head"); head != std::string::npos) {
    if (auto close = lower.find('>', head); close != std::string::npos) at = close + 1;
  }
  std::string out(html.substr(0, at));
  out += tag;
  out += html.substr(at);
  return out;
}

class UiHost {
 public:
  UiHost(app::Dispatcher& dispatcher, app::PreviewFrameRoute& frames, SoupServer* server)
      : dispatcher_(dispatcher), frames_(frames), server_(server) {}
  ~UiHost() {
    soup_server_remove_handler(server_, nullptr);
    for (auto& [msg, pending] : pending_) g_signal_handler_disconnect(msg, pending.finished_handler);
  }
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  void set_port(int port) { port_ = port; }

  static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    // The server has percent-decoded the path once already; the file path of a local-file request
    // travels in the query, which it leaves as sent, so that one is decoded exactly once here.
    GUri* uri = soup_server_message_get_uri(msg);
    static_cast<UiHost*>(self)->serve(msg, view(g_uri_get_path(uri)), view(g_uri_get_query(uri)));
  }

  // Called on the main thread with a late answer (a command's, a preview picture's).
  void answer(SoupServerMessage* msg, guint status, const std::string& type, const std::string& body) {
    auto it = pending_.find(msg);
    if (it == pending_.end()) return;  // the client went away meanwhile
    g_signal_handler_disconnect(msg, it->second.finished_handler);
    soup_server_message_set_status(msg, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
    soup_server_message_unpause(msg);
    pending_.erase(it);
  }

 private:
  struct Pending {
    GPtr<SoupServerMessage> msg;
    gulong finished_handler = 0;
  };

  bool same_origin(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port_) || origin == fmt::format("http://localhost:{}", port_);
  }

  bool allowed(SoupServerMessage* msg, bool command) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const auto host = view(soup_message_headers_get_one(headers, "Host"));
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) return false;
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin ? !same_origin(origin) : command) return false;
    const auto site = view(soup_message_headers_get_one(headers, "Sec-Fetch-Site"));
    return site.empty() || site == "same-origin" || site == "none";
  }

  static void status(SoupServerMessage* msg, guint code) {
    soup_server_message_set_status(msg, code, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, nullptr, 0);
  }

  void serve(SoupServerMessage* msg, std::string_view path, std::string_view query) {
    const auto method = view(soup_server_message_get_method(msg));
    const bool command = path.starts_with(kInvokePrefix);
    if (!allowed(msg, command)) return status(msg, SOUP_STATUS_FORBIDDEN);
    if (command) {
      if (method != "POST") return status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
      return invoke(msg, path.substr(kInvokePrefix.size()));
    }
    if (method != "GET" && method != "HEAD") return status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    if (path == kAssetPath) return local_file(msg, query);
    if (path.starts_with(kPreviewFramePrefix)) return preview_frame(msg, path.substr(kPreviewFramePrefix.size()));
    if (path == kHostScript) return embedded(msg, app::page_host_script());
    return embedded(msg, app::find_ui_asset(path == "/" ? "/index.html" : path));
  }

  void embedded(SoupServerMessage* msg, std::optional<app::Asset> asset) {
    if (!asset) return status(msg, SOUP_STATUS_NOT_FOUND);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    const std::string type(asset->content_type);
    std::string_view bytes(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    if (asset->content_type == "text/html") {
      const std::string page = with_host_script(bytes);
      soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, page.data(), page.size());
    } else {
      soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_STATIC, bytes.data(), bytes.size());
    }
  }

  void local_file(SoupServerMessage* msg, std::string_view encoded) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* range = soup_message_headers_get_one(headers, "Range");
    auto r = app::serve_local_file(app::preview_scope_dir(), encoded,
                                   range ? std::optional<std::string_view>(range) : std::nullopt);
    if (r.status == 403) log::warn(log::targets::kRoot, "Asset request refused: {}", encoded);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    if (r.content_range) soup_message_headers_replace(out, "Content-Range", r.content_range->c_str());
    if (r.status != 200 && r.status != 206) return status(msg, static_cast<guint>(r.status));
    auto body = app::read_response_body(r);
    if (!body) return status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    soup_message_headers_replace(out, "Accept-Ranges", "bytes");
    soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
    soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, body->data(), body->size());
  }

  void invoke(SoupServerMessage* msg, std::string_view name) {
    SoupMessageBody* request = soup_server_message_get_request_body(msg);
    if (request->length > static_cast<goffset>(kMaxBodyBytes)) return status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    GBytes* flat = soup_message_body_flatten(request);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(flat, &size));
    std::string args(data ? data : "", size);
    g_bytes_unref(flat);

    hold(msg);
    dispatcher_.call(std::string(name), std::move(args), [this, msg](const commands::CommandResult& result) {
      post_answer(msg, SOUP_STATUS_OK, "application/json", app::reply_envelope(result));
    });
  }

  void preview_frame(SoupServerMessage* msg, std::string_view route) {
    hold(msg);
    frames_.serve(route, [this, msg](app::PreviewFrameResponse r) {
      post_answer(msg, static_cast<guint>(r.status), r.content_type, std::move(r.body));
    });
  }

  // Pauses a message whose answer comes later; a client that goes away meanwhile drops it.
  void hold(SoupServerMessage* msg) {
    soup_server_message_pause(msg);
    Pending pending{GPtr<SoupServerMessage>(SOUP_SERVER_MESSAGE(g_object_ref(msg))), 0};
    pending.finished_handler = g_signal_connect(
        msg, "finished",
        G_CALLBACK(+[](SoupServerMessage* m, gpointer self) { static_cast<UiHost*>(self)->pending_.erase(m); }), this);
    pending_.emplace(msg, std::move(pending));
  }

  // From a worker thread to the main thread, where the server lives.
  void post_answer(SoupServerMessage* msg, guint code, std::string type, std::string body) {
    struct Job {
      UiHost* host;
      SoupServerMessage* msg;
      guint code;
      std::string type;
      std::string body;
    };
    auto job = std::make_unique<Job>(Job{this, msg, code, std::move(type), std::move(body)});
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->host->answer(j->msg, j->code, j->type, j->body);
          return G_SOURCE_REMOVE;
        },
        job.release(), +[](gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); });
  }

  app::Dispatcher& dispatcher_;
  app::PreviewFrameRoute& frames_;
  SoupServer* server_;
  int port_ = 0;
  std::map<SoupServerMessage*, Pending> pending_;  // main thread only
};

std::optional<int> parse_port(int argc, char** argv) {
  if (argc == 1) return 0;
  if (argc != 3 || std::string_view(argv[1]) != "--port") return std::nullopt;
  int port = -1;
  std::string_view text = argv[2];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  auto port = parse_port(argc, argv);
  if (!port) {
    std::fprintf(stderr, "usage: ui_host [--port N]\n");
    return 2;
  }
  platform::ignore_sigpipe();
  auto state = app::build_app_state();

  GPtr<SoupServer> server(soup_server_new("server-header", "kestrel-ui-host", nullptr));
  GPtr<GMainLoop> loop;
  {
    app::Dispatcher dispatcher(*state);
    app::PreviewFrameRoute frames(state->preview.clone());
    UiHost host(dispatcher, frames, server.get());
    soup_server_add_handler(server.get(), nullptr, &UiHost::handle, &host, nullptr);

    GPtr<GSocketAddress> address(g_inet_socket_address_new_from_string("127.0.0.1", static_cast<guint>(*port)));
    GError* error = nullptr;
    if (!soup_server_listen(server.get(), address.get(), static_cast<SoupServerListenOptions>(0), &error)) {
      std::fprintf(stderr, "ui_host: cannot listen on 127.0.0.1:%d: %s\n", *port, error->message);
      g_error_free(error);
      return 1;
    }
    GSList* uris = soup_server_get_uris(server.get());
    const int bound = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : *port;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    host.set_port(bound);
    std::printf("http://127.0.0.1:%d/\n", bound);
    std::fflush(stdout);

    GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, quit, main_loop);
    g_unix_signal_add(SIGTERM, quit, main_loop);
    g_main_loop_run(main_loop);
    g_main_loop_unref(main_loop);

    soup_server_disconnect(server.get());
    // Running commands finish before the dispatcher goes; their answers then have no listener.
    dispatcher.wait_idle();
    frames.wait_idle();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  return 0;
}
