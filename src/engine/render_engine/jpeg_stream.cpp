/*
 * Remembers the decoded pictures shown as frames are prepared, and swaps them in for the
 * dictionary's bitmaps when a scene is drawn.
 */
#include "engine/render_engine/jpeg_stream.h"

#include "base/log.h"
#include "engine/render_engine/engine_log.h"

namespace kestrel {

std::optional<JpegStream> JpegStream::find(std::span<const std::shared_ptr<const FrameBitmap>> frame_bitmaps) {
  std::optional<std::uint16_t> bitmap_id;
  std::size_t jpeg_frames = 0;
  for (const auto& entry : frame_bitmaps) {
    if (!entry) continue;
    // The last picture's id wins; it serves the log record, and its presence alone decides whether
    // there is a stream.
    bitmap_id = entry->bitmap_id;
    ++jpeg_frames;
  }
  if (jpeg_frames > 1) {
    log::debug(kEngineTarget, "[RenderEngine] JPEG-stream video detected: bitmap id={} updated in {} frames",
               *bitmap_id, jpeg_frames);
  }
  if (!bitmap_id) return std::nullopt;
  return JpegStream{};
}

const FrameBitmap* JpegStream::show(std::uint32_t frame,
                                    std::span<const std::shared_ptr<const FrameBitmap>> frame_bitmaps) {
  if (frame >= frame_bitmaps.size() || !frame_bitmaps[frame]) return nullptr;
  shown_ = frame_bitmaps[frame];
  // Kept per id, so a picture shown earlier under another id still replaces that bitmap after
  // shown_ moves on.
  replaced_.insert_or_assign(shown_->bitmap_id, shown_);
  return shown_.get();
}

Character::Bitmap JpegStream::drawn_bitmap(const Character::Bitmap& bitmap) const {
  if (const auto it = replaced_.find(bitmap.id); it != replaced_.end()) {
    return {it->second->pixels, it->second->width, it->second->height, bitmap.id};
  }
  return bitmap;
}

}  // namespace kestrel
