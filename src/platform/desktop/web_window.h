#pragma once
// One top-level window holding a web view that shows a page of the program's own origin.
//
// The page's origin is "<app_scheme>://app"; every request to that scheme, and to each extra
// scheme, is answered by the caller's handler. The web view may only ever show pages of that
// origin: a navigation of any frame to another address is refused, a request for a new window
// is refused, and files dropped on the window are reported to the caller instead of being
// opened by the view. Messages from the page arrive through one named script-message handler
// and are answered asynchronously, from any thread.

#include "base/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::desktop {

struct SchemeRequest {
  std::string uri;
  std::string path;  // as sent, still percent-encoded
  std::string method;
  std::optional<std::string> range;   // the "range" header
  std::optional<std::string> origin;  // the "origin" header
};

struct SchemeResponse;

// The late answer to one scheme request: resolve() it with the response, or reject() it with a
// status and a text, once, from any thread (the request is finished on the main thread). A
// responder that goes unanswered rejects the request with status 500, so every request ends.
class SchemeResponder {
 public:
  SchemeResponder(SchemeResponder&&) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void resolve(SchemeResponse response) &&;
  void reject(int status, std::string text) &&;

  struct Request;  // the web view's request, held until the answer
  explicit SchemeResponder(std::unique_ptr<Request> request);

 private:
  std::unique_ptr<Request> request_;  // empty once answered
};

struct SchemeResponse {
  int status = 404;
  // Sent as the Content-Type header too: the page's fetch sees only header fields (a Blob's
  // type among them), not the view's own record of the type.
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `shared` when it is static data of the program, `file` when it is part of a file
  // on disk, else `owned`.
  std::span<const std::uint8_t> shared;
  std::string owned;
  // `length` bytes from `offset`: the view reads them as it consumes them, on a worker thread,
  // so a large file is neither held whole nor read on the main thread.
  struct FilePart {
    UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<FilePart> file;
  // Set, instead of the fields above, when the answer is made later: called at once with the
  // request's responder.
  std::move_only_function<void(SchemeResponder)> deferred;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // The scheme of the page's origin, "<scheme>://app", and the page first shown there.
  std::string app_scheme;
  std::string start_path = "/index.html";
  SchemeHandler app_handler;
  // Further schemes, each registered as secure and CORS-enabled like the app's.
  std::vector<std::pair<std::string, SchemeHandler>> extra_schemes;
  // Run in the top frame of the app's pages before any of their own scripts.
  std::string host_script;
  // The page posts to window.webkit.messageHandlers.<message_handler>.
  std::string message_handler = "host";
  // The web view's persistent storage (local storage, caches); made when missing.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// Answers one page message with a text; callable once, from any thread.
using MessageReply = std::function<void(std::string)>;

struct DropEvent {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Enter;
  std::vector<std::string> paths;  // absolute local paths; empty for Leave
  int x = 0;
  int y = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width × height × 4 bytes, not premultiplied
};

// True when `uri` is an address of `origin` ("scheme://host", compared exactly: a longer host
// such as "scheme://hostile" is another origin).
bool is_origin_uri(std::string_view origin, std::string_view uri);

class WebWindow {
 public:
  struct Handlers {
    // `page_uri` is the address of the page the view showed when the message came in.
    std::function<void(std::string_view page_uri, std::string message, MessageReply reply)> on_message;
    // The window manager's close button, or the page's window.close().
    std::function<void()> on_close_request;
    std::function<void(const DropEvent&)> on_drop;
  };

  // Builds the window hidden, its web view loading the start page.
  static std::expected<std::unique_ptr<WebWindow>, std::string> create(WindowOptions options, Handlers handlers);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // The page origin, "<app_scheme>://app".
  const std::string& origin() const;

  // Fails when the bytes do not make an image of that size.
  std::expected<void, std::string> set_icon(const RgbaIcon& icon);
  void show();
  void focus();
  // Takes the window off the screen for good, ending the page's process; the main loop ends
  // with it.
  void destroy();
  bool destroyed() const;

  // Runs a script in the page's top frame (main thread).
  void run_script(const std::string& script);

  // Native dialogs, answered on the main thread; none means cancelled.
  void open_dialog(const OpenDialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done);
  void save_dialog(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done);
  // A message box with OK (confirm: OK and Cancel); answers true for OK.
  void message_box(const std::string& text, MessageKind kind, bool confirm, std::function<void(bool)> done);

  struct Impl;
  // Only create() makes windows.
  class Key {
    friend class WebWindow;
    Key() = default;
  };
  WebWindow(Key, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::desktop
