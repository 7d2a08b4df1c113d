#include "app/preview_frame_route.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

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

// A picture as the page reads it: the head, then the pixels.
struct PictureBytes {
  std::span<const Bytef> head;
  std::span<const Bytef> pixels;
  std::size_t size() const { return head.size() + pixels.size(); }
};

// One zlib stream, at `level`, of the picture's first `limit` bytes, written to out[0..room),
// without joining the head and the pixels first (a picture is megabytes, and a joined copy a
// fresh allocation each time). Its size, or nothing when zlib fails or the room is too small.
std::optional<std::size_t> deflate_picture(const PictureBytes& picture, std::size_t limit, int level, char* out,
                                           std::size_t room) {
  constexpr std::size_t kMost = std::numeric_limits<uInt>::max();  // zlib counts in uInt
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) return std::nullopt;
  z.next_out = reinterpret_cast<Bytef*>(out);
  const auto more_room = [&] {
    if (room == 0) return false;
    z.avail_out = static_cast<uInt>(std::min(room, kMost));
    room -= z.avail_out;
    return true;
  };
  // Deflates until the input given is taken (Z_NO_FLUSH) or the stream has ended (Z_FINISH).
  const auto run = [&](int flush) {
    for (;;) {
      if (z.avail_out == 0 && !more_room()) return false;
      const int status = deflate(&z, flush);
      if (status == Z_STREAM_END) return true;
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      if (flush == Z_NO_FLUSH && z.avail_in == 0) return true;
      if (status == Z_BUF_ERROR && z.avail_out != 0) return false;  // no progress with room left
    }
  };
  bool ok = true;
  std::size_t left = std::min(limit, picture.size());
  for (std::span<const Bytef> piece : {picture.head, picture.pixels}) {
    piece = piece.first(std::min(piece.size(), left));
    left -= piece.size();
    while (ok && !piece.empty()) {
      const std::size_t take = std::min(piece.size(), kMost);
      z.next_in = const_cast<Bytef*>(piece.data());
      z.avail_in = static_cast<uInt>(take);
      piece = piece.subspan(take);
      ok = run(Z_NO_FLUSH);
    }
  }
  ok = ok && run(Z_FINISH);
  const std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (!ok) return std::nullopt;
  return produced;
}

// How hard a picture is packed. Flat vector pictures shrink about 100 times at the fastest
// level; a photograph only about 1.5 times, at 70 to 90 ms for 800 × 600, which would hold the
// preview under the page's own rate. Such a picture goes as stored blocks: the same zlib stream,
// which the page unpacks unchanged, for the cost of a copy and a checksum. The first 64 KiB tell
// which kind a picture is, at about a thirtieth of the cost of packing it whole.
int pack_level(const PictureBytes& picture) {
  constexpr std::size_t kProbeBytes = 64 * 1024;
  constexpr std::size_t kLeastRatio = 4;
  if (picture.size() <= kProbeBytes) return Z_BEST_SPEED;
  const std::size_t room = compressBound(kProbeBytes);
  const auto probe = std::make_unique_for_overwrite<char[]>(room);
  const auto packed = deflate_picture(picture, kProbeBytes, Z_BEST_SPEED, probe.get(), room);
  if (!packed) return Z_BEST_SPEED;
  return *packed * kLeastRatio > kProbeBytes ? Z_NO_COMPRESSION : Z_BEST_SPEED;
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
  char head[kPreviewFrameHeadBytes] = {};
  put_u32(head, frame->width);
  put_u32(head + 4, frame->height);
  put_u32(head + 8, frame->frame);
  const PictureBytes picture{{reinterpret_cast<const Bytef*>(head), sizeof head}, frame->rgba};
  // A movie's flat colours shrink many times over at the fastest level, and every byte saved is
  // one the web view need not carry between its processes; see pack_level for photographs. The
  // body is sized for the worst case without writing it first.
  const int level = pack_level(picture);
  const std::size_t bound = compressBound(static_cast<uLong>(picture.size()));
  bool packed = false;
  out.body.resize_and_overwrite(bound, [&](char* body, std::size_t room) -> std::size_t {
    const auto size = deflate_picture(picture, picture.size(), level, body, room);
    packed = size.has_value();
    return size.value_or(0);
  });
  if (!packed) {
    out.body = "Preview frame could not be packed";
    return out;
  }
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
