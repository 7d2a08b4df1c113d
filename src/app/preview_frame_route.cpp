#include "app/preview_frame_route.h"

#include <zlib.h>

#include <charconv>
#include <cstring>

namespace kestrel::app {
namespace {

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<PreviewStep> parse_step(std::string_view s) {
  if (s == "current") return PreviewStep{PreviewStep::Kind::Current, 0};
  if (s == "next") return PreviewStep{PreviewStep::Kind::Next, 0};
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint32_t frame = 0;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), frame);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return PreviewStep{PreviewStep::Kind::To, frame};
}

void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// How hard a picture is packed. Flat vector pictures shrink about 100 times at the fastest
// level; a photograph only about 1.5 times, at 70 to 90 ms for 800 × 600, which would hold the
// preview under the page's own rate. Such a picture goes as stored blocks: the same zlib stream,
// which the page unpacks unchanged, for the cost of a copy and a checksum. The first 64 KiB tell
// which kind a picture is, at about a thirtieth of the cost of packing it whole.
int pack_level(const std::vector<std::uint8_t>& plain) {
  constexpr std::size_t kProbeBytes = 64 * 1024;
  constexpr uLong kLeastRatio = 4;
  if (plain.size() <= kProbeBytes) return Z_BEST_SPEED;
  std::vector<Bytef> probe(compressBound(kProbeBytes));
  uLongf packed = probe.size();
  if (compress2(probe.data(), &packed, plain.data(), kProbeBytes, Z_BEST_SPEED) != Z_OK) return Z_BEST_SPEED;
  return packed * kLeastRatio > kProbeBytes ? Z_NO_COMPRESSION : Z_BEST_SPEED;
}

}  // namespace

std::optional<PreviewFrameRequest> parse_preview_frame_path(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = path.substr(0, slash);
  if (!is_uuid_text(id)) return std::nullopt;
  auto step = parse_step(path.substr(slash + 1));
  if (!step) return std::nullopt;
  return PreviewFrameRequest{std::string(id), *step};
}

PreviewFrameResponse preview_frame_response(const Result<PreviewFrame>& frame) {
  PreviewFrameResponse out;
  if (!frame) {
    const std::string text = frame.error().display();
    out.status = text.find(" is not loaded") != std::string::npos ? 404 : 500;
    out.body = text;
    return out;
  }
  const std::size_t pixels = std::size_t{frame->width} * frame->height * 4;
  if (frame->rgba.size() != pixels) {
    out.body = "Preview frame has the wrong number of bytes";
    return out;
  }
  std::vector<std::uint8_t> plain(kPreviewFrameHeadBytes + pixels);
  char head[kPreviewFrameHeadBytes] = {};
  put_u32(head, frame->width);
  put_u32(head + 4, frame->height);
  put_u32(head + 8, frame->frame);
  std::memcpy(plain.data(), head, kPreviewFrameHeadBytes);
  if (pixels) std::memcpy(plain.data() + kPreviewFrameHeadBytes, frame->rgba.data(), pixels);
  // A movie's flat colours shrink many times over at the fastest level, and every byte saved is
  // one the web view need not carry between its processes; see pack_level for photographs.
  uLongf packed = compressBound(static_cast<uLong>(plain.size()));
  out.body.resize(packed);
  if (compress2(reinterpret_cast<Bytef*>(out.body.data()), &packed, plain.data(), static_cast<uLong>(plain.size()),
                pack_level(plain)) != Z_OK) {
    out.body = "Preview frame could not be packed";
    return out;
  }
  out.body.resize(packed);
  out.status = 200;
  out.content_type = "application/octet-stream";
  return out;
}

void PreviewFrameRoute::serve(std::string_view path, std::move_only_function<void(PreviewFrameResponse)> done) {
  auto request = parse_preview_frame_path(path);
  if (!request)
    return done(PreviewFrameResponse{.status = 400, .content_type = "text/plain", .body = "Bad preview frame request"});
  // Each thread waits with a handle of its own.
  tasks_.spawn([preview = preview_.clone(), request = std::move(*request), done = std::move(done)]() mutable {
    done(preview_frame_response(preview.frame(request.movie_id, request.step)));
  });
}

}  // namespace kestrel::app
