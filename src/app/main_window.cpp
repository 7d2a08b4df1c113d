#include "app/main_window.h"

#include "app/asset_protocol.h"
#include "app/embedded_assets.h"
#include "app/identity.h"
#include "app/page_bridge.h"
#include "app/preview_frame_route.h"
#include "app/window_icon.h"
#include "base/log.h"
#include "base/uuid.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/loopback_server.h"
#include "platform/folders.h"

#include <filesystem>

namespace kestrel::app {

namespace {

namespace fs = std::filesystem;

std::string app_origin() { return std::string(kAppScheme) + "://app"; }

// Files of the embedded front end; "/" is the page.
desktop::SchemeResponse serve_app(const desktop::SchemeRequest& request) {
  if (!request.method.empty() && request.method != "GET" && request.method != "HEAD") return {.status = 405};
  auto asset = find_ui_asset(request.path.empty() || request.path == "/" ? "/index.html" : request.path);
  if (!asset) return {.status = 404};
  return {.status = 200, .content_type = std::string(asset->content_type), .headers = {}, .shared = asset->bytes};
}

// The start of every local-scheme answer: it names the page's origin as the one allowed, and a
// request from any other origin is refused (403, logged with `what`).
desktop::SchemeResponse own_origin_answer(const desktop::SchemeRequest& request, std::string_view what) {
  desktop::SchemeResponse out;
  out.headers.emplace_back("Access-Control-Allow-Origin", app_origin());
  if (request.origin && *request.origin != app_origin()) {
    log::warn(log::targets::kRoot, "{} from {} refused", what, *request.origin);
    out.status = 403;
  }
  return out;
}

// Local files of the preview folder: for the page's fetch from its own origin and for its media
// elements (which send no origin), on the local-file scheme and on the loopback server.
desktop::SchemeResponse serve_local(const desktop::SchemeRequest& request) {
  desktop::SchemeResponse out = own_origin_answer(request, "Asset request");
  if (out.status == 403) return out;
  if (request.method == "OPTIONS") {
    // The page's fetch of a byte range asks first whether it may send the range header.
    out.status = 204;
    out.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
    out.headers.emplace_back("Access-Control-Allow-Headers", "Range");
    return out;
  }
  // The path is "/" followed by the file's path percent-encoded as one component.
  std::string_view encoded = request.path;
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  auto r = serve_local_file(preview_scope_dir(), encoded,
                            request.range ? std::optional<std::string_view>(*request.range) : std::nullopt);
  if (r.status == 403) log::warn(log::targets::kRoot, "Asset request refused: {}", encoded);
  out.status = r.status;
  if (r.content_range) out.headers.emplace_back("Content-Range", *r.content_range);
  if (r.status != 200 && r.status != 206) return out;
  out.headers.emplace_back("Accept-Ranges", "bytes");
  // A cross-origin answer shows the page only its plainest header fields unless told otherwise.
  out.headers.emplace_back("Access-Control-Expose-Headers",
                           "Content-Range, Accept-Ranges, Content-Length, Access-Control-Allow-Origin");
  out.content_type = r.content_type;
  // Streamed from the open file as the view reads it: a preview sound of a hundred megabytes is
  // never held whole, nor read on the main thread.
  out.file = desktop::SchemeResponse::FilePart{std::move(r.file), r.offset, r.length};
  return out;
}

// The preview's pictures on the local scheme, under kestrel-asset://localhost/preview-frame/
// (a local file's path is one percent-encoded component, so it never starts with this).
constexpr std::string_view kPreviewFramePrefix = "/preview-frame/";

// The local scheme's handler with the preview-frame route in front of it; the route answers
// later, once the preview thread has drawn the picture.
desktop::SchemeHandler with_preview_frames(desktop::SchemeHandler files, PreviewFrameRoute& frames) {
  return [files = std::move(files), &frames](const desktop::SchemeRequest& request) {
    if (!request.path.starts_with(kPreviewFramePrefix)) return files(request);
    desktop::SchemeResponse out = own_origin_answer(request, "Preview frame request");
    if (out.status == 403) return out;
    if (!request.method.empty() && request.method != "GET") {
      out.status = 405;
      return out;
    }
    out.deferred = [&frames, path = request.path.substr(kPreviewFramePrefix.size())](desktop::SchemeResponder answer) {
      frames.serve(path, [answer = std::move(answer)](PreviewFrameResponse r) mutable {
        desktop::SchemeResponse response;
        response.status = r.status;
        response.content_type = std::move(r.content_type);
        response.headers.emplace_back("Access-Control-Allow-Origin", app_origin());
        response.headers.emplace_back("Cache-Control", "no-store");
        response.owned = std::move(r.body);
        std::move(answer).resolve(std::move(response));
      });
    };
    return out;
  };
}

std::string host_script() {
  auto script = page_host_script();
  if (!script) return {};
  return std::string(reinterpret_cast<const char*>(script->bytes.data()), script->bytes.size());
}

// The web view keeps its storage (the page's theme and language) beside the log folder.
fs::path web_data_dir() {
  auto local = platform::local_app_data_dir();
  return (local ? *local / "kestrel" : fs::path("kestrel")) / "webview";
}

// Set-up, once the window exists: the icon (a failure leaves the default one), then the reveal.
void setup_app(desktop::WebWindow& window) {
  if (auto icon = window_icon()) {
    (void)window.set_icon({icon->width, icon->height, icon->rgba});
  }
  desktop::after(kRevealDelayMs, [&window] {
    if (window.destroyed()) return;
    window.show();
    window.focus();
  });
}

}  // namespace

desktop::WindowOptions main_window_options() {
  desktop::WindowOptions o;
  o.title = std::string(kProductName);
  o.width = 1280;
  o.height = 820;
  o.min_width = 1100;
  o.min_height = 700;
  o.app_scheme = std::string(kAppScheme);
  o.start_path = "/index.html";
  o.app_handler = serve_app;
  o.extra_schemes.emplace_back(std::string(kAssetScheme), serve_local);
  o.host_script = host_script();
  o.message_handler = "kestrel";
  o.data_dir = web_data_dir() / "data";
  o.cache_dir = web_data_dir() / "cache";
  return o;
}

void close_main_window(commands::AppState& state, desktop::WebWindow& window) {
  if (window.destroyed()) return;
  log::info(log::targets::kRoot, "Window closing, cancelling all running jobs...");
  state.closing.close();  // transfers stop, and from here on no installer starts
  state.job_manager->cancel_all_and_kill();
  window.destroy();
}

std::expected<void, std::string> run_main_window(commands::AppState& state, Dispatcher& dispatcher,
                                                 desktop::WindowOptions options) {
  // A fresh token per run, known to the page's top frame and to the bridge only.
  const std::string token = new_uuid_v4();
  if (auto at = options.host_script.find(kTokenPlaceholder); at != std::string::npos) {
    options.host_script.replace(at, kTokenPlaceholder.size(), token);
  }
  // The page's media elements load only HTTP addresses, never the local-file scheme: local files
  // are served to the page on the loopback address as well, under a secret of this run.
  auto loopback = desktop::LoopbackServer::start(serve_local);
  if (!loopback) log::warn(log::targets::kRoot, "No loopback server for local files: {}", loopback.error());
  const std::string local_files = loopback ? (*loopback)->base() : std::string(kAssetScheme) + "://localhost";
  if (auto at = options.host_script.find(kLocalFilesPlaceholder); at != std::string::npos) {
    options.host_script.replace(at, kLocalFilesPlaceholder.size(), local_files);
  }
  PageBridge bridge(dispatcher, app_origin(), token);
  // Before the window, so it outlives every request the window hands it.
  PreviewFrameRoute frames(state.preview.clone());
  for (auto& [scheme, handler] : options.extra_schemes) {
    if (scheme == kAssetScheme) handler = with_preview_frames(std::move(handler), frames);
  }
  desktop::WebWindow* shown = nullptr;
  desktop::WebWindow::Handlers handlers{
      .on_message = [&bridge](
                        std::string_view uri, std::string message,
                        desktop::MessageReply reply) { bridge.handle(uri, std::move(message), std::move(reply)); },
      .on_close_request =
          [&state, &shown] {
            if (shown) close_main_window(state, *shown);
          },
      .on_drop =
          [&shown](const desktop::DropEvent& e) {
            if (shown) shown->run_script(PageBridge::drop_script(e));
          },
  };
  auto window = desktop::WebWindow::create(std::move(options), std::move(handlers));
  if (!window) return std::unexpected(window.error());
  shown = window->get();
  bridge.set_window(shown);
  setup_app(**window);
  desktop::run_loop();
  return {};
}

}  // namespace kestrel::app
