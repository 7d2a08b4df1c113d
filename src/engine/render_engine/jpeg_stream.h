#pragma once
// JpegStream: the picture of a JPEG-stream movie (one bitmap id redefined from frame to frame),
// which the engine draws in place of a scene, and the dictionary bitmaps those pictures
// replaced. The pictures are the movie's own, shared and never changed, so the stream holds
// pointers to them and copies no pixels.

#include "engine/movie/swf_movie.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace kestrel {

class JpegStream {
 public:
  // The stream of a movie whose frames show a decoded picture (`frame_bitmaps`, one entry per
  // frame); nothing for a movie without one.
  static std::optional<JpegStream> find(std::span<const std::shared_ptr<const FrameBitmap>> frame_bitmaps);

  // Shows the picture of timeline frame `frame` of `frame_bitmaps`, if that frame has one, in
  // place of the dictionary's bitmap of its id, and gives it back; null (and the picture shown
  // stays) when the frame has none.
  const FrameBitmap* show(std::uint32_t frame, std::span<const std::shared_ptr<const FrameBitmap>> frame_bitmaps);

  // The picture shown now; null before the first frame that has one.
  const FrameBitmap* picture() const { return shown_.get(); }
  // `bitmap` as it is drawn: with the pixels of the picture that replaced it, else as it is.
  Character::Bitmap drawn_bitmap(const Character::Bitmap& bitmap) const;

 private:
  JpegStream() = default;

  std::shared_ptr<const FrameBitmap> shown_;
  // Per bitmap id, the picture last shown in its place.
  std::map<std::uint16_t, std::shared_ptr<const FrameBitmap>> replaced_;
};

}  // namespace kestrel
