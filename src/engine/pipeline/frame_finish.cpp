/*
 * Takes a rendered frame to the encode size in a fixed order. Watermarks come last, so they are
 * placed in encode pixels and neither cut nor scaled with the picture.
 */
#include "engine/pipeline/frame_finish.h"

namespace kestrel {

void FrameFinish::apply(std::vector<std::uint8_t>& rgba) const {
  // Runs first, while the buffer still has the render dimensions passed here.
  if (background) flatten_on_background(rgba, render_width, render_height, *background);
  if (crop) {
    RgbaImage cut = crop_frame(rgba, render_width, render_height, *crop);
    if (cut.width != encode_width || cut.height != encode_height) {
      rgba = resize_nearest(cut.rgba, cut.width, cut.height, encode_width, encode_height);
    } else {
      rgba = std::move(cut.rgba);
    }
  } else if (render_width != encode_width || render_height != encode_height) {
    rgba = resize_nearest(rgba, render_width, render_height, encode_width, encode_height);
  }
  if (image_overlay) image_overlay->apply(rgba, encode_width, encode_height);
  if (text_overlay) text_overlay->apply(rgba, encode_width, encode_height);
}

}  // namespace kestrel
