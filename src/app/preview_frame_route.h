#pragma once
// The preview's pictures as bytes, for the page to fetch as an ArrayBuffer: a frame of 800 × 600
// is 1.9 MB of pixels before packing, against 6.4 MB as the JSON array of numbers the frame
// commands answer (which stay, for other callers).
//
// A request names the movie and the picture: "<movie id>/<step>", where the movie id is the id
// that load_preview answered and the step is "current", "next" or a 0-based frame number. The
// preview thread refuses a request for any movie but the one it holds, so a fetch made for an
// earlier load can neither show nor move the movie loaded since.
//
// A 200 answer's body is a zlib stream (the page unpacks it with DecompressionStream("deflate"))
// of a head of four little-endian 32-bit numbers (width, height, frame number, 0) followed by
// width × height × 4 RGBA bytes, rows top to bottom.

#include "app/dispatcher.h"
#include "service/preview.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app {

inline constexpr std::size_t kPreviewFrameHeadBytes = 16;

struct PreviewFrameRequest {
  std::string movie_id;
  PreviewStep step;
};

// The request a route path names (without the host's prefix); none when it is malformed: the
// movie id must be a hyphenated UUID in lower case, the frame number decimal and below 2^32.
std::optional<PreviewFrameRequest> parse_preview_frame_path(std::string_view path);

struct PreviewFrameResponse {
  int status = 500;  // 200, or 400 (malformed path), 404 (not the loaded movie, or none), 500
  std::string content_type = "text/plain";
  std::string body;  // the head and pixels, or the failure's text
};

// The answer for a picture, or for the preview thread's failure.
PreviewFrameResponse preview_frame_response(const Result<PreviewFrame>& frame);

// Serves the route: each request waits for the preview thread on a thread of its own, so the
// caller's loop never waits for a render. Joins those threads when it goes.
class PreviewFrameRoute {
 public:
  explicit PreviewFrameRoute(PreviewService preview) : preview_(std::move(preview)) {}

  // `done` is called exactly once, on the request's thread (a malformed path: before serve
  // returns, on the caller's).
  void serve(std::string_view path, std::move_only_function<void(PreviewFrameResponse)> done);
  // Returns once every request served so far has been answered.
  void wait_idle() { tasks_.wait_all(); }

 private:
  PreviewService preview_;  // cloned for each request
  TaskRunner tasks_;        // last: joined before the handle goes
};

}  // namespace kestrel::app
