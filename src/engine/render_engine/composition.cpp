// Frame rendering: the video picture, the JPEG-stream picture, or the root display list composed
// into meshes and drawn over the background.

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render_engine/engine_log.h"
#include "engine/render_engine/swf_render_engine.h"

#include <algorithm>

namespace kestrel {

// Picks one picture source in a fixed order: the video, then the JPEG stream, then the movie's
// root display list. A movie is needed only when the first two are absent. Cancellation returns an
// error instead of a partly drawn frame.
Result<RenderedFrame> SwfRenderEngine::render_frame(std::uint32_t frame) {
  if (cancelled()) return std::unexpected(work_cancelled());
  const RenderSize out = renderer_->size();
  // A stage background that has been set wins over background_, and the same colour serves the
  // drawn frame and the plain fallback.
  const Rgba8 stage = stage_background_.value_or(background_);
  const std::uint32_t bg = background_word(stage.r, stage.g, stage.b, stage.a);
  RenderedFrame result;
  if (video_) {
    if (const VideoFrame* picture = video_->picture()) {
      result = renderer_->render_bitmap(picture->rgba, picture->width, picture->height, bg);
      if (frame < 5) {
        log::debug(kEngineTarget, "[Render] Video SWF frame {} rendered: {}x{} video", frame, picture->width,
                   picture->height);
      }
    } else {
      if (frame < 5) {
        log::warn(kEngineTarget, "[Render] Video SWF frame {}: no decoded video frame available, using fallback",
                  frame);
      }
      result = background_frame(out.width, out.height, bg);
    }
  } else if (const FrameBitmap* picture = jpeg_stream_ ? jpeg_stream_->picture() : nullptr) {
    result = renderer_->render_bitmap(picture->rgba(), picture->width, picture->height, bg);
    if (frame < 5 || frame % 100 == 0) {
      log::info(kEngineTarget, "[Render] JPEG-stream frame {} rendered: {}x{} bitmap", frame, picture->width,
                picture->height);
    }
  } else if (!movie_) {
    return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  } else {
    // The span views frame_shapes_, so it must be used before the next compose_frame, which
    // restarts that store.
    const std::span<const RenderShape> shapes = compose_frame(frame);
    // compose_frame reports no error of its own: a cancel during composition shows only in the
    // budget, and the shapes may then be incomplete.
    if (budget_.cancelled) return std::unexpected(work_cancelled());
    if (!shapes.empty()) {
      result = renderer_->render(bg, shapes);
      frame_shapes_.drop_pictures();
      // The renderer may have ended the frame unfinished for the cancel.
      if (cancelled()) return std::unexpected(work_cancelled());
      if (frame < 5) {
        const bool has_content =
            std::any_of(shapes.begin(), shapes.end(), [](const RenderShape& s) { return !s.vertices.empty(); });
        log::info(kEngineTarget, "[Render] Frame {} rendered: {} shapes, has_content={}, size={}x{}, bg=[{},{},{},{}]",
                  frame, shapes.size(), has_content, out.width, out.height, stage.r, stage.g, stage.b, stage.a);
      }
    } else {
      if (frame < 10) {
        log::warn(kEngineTarget, "[Render] Frame {}: no shapes to render, using background color fallback", frame);
      }
      result = background_frame(out.width, out.height, bg);
    }
  }
  // Stamped after the branches because each of them assigns result as a whole, which would
  // overwrite an earlier index.
  result.frame_index = frame;
  // A movie that declares 0 frames per second has no time base: every frame is stamped 0.
  result.timestamp = frame_rate_ > 0 ? static_cast<double>(frame) / frame_rate_ : 0.0;
  return result;
}

// Walks the root list and lets append_character add each entry's meshes to frame_shapes_. The
// budget is replaced first, so nothing spent or cancelled in an earlier frame carries over.
std::span<const RenderShape> SwfRenderEngine::compose_frame(std::uint32_t frame) {
  log_details_ = frame < 5;
  budget_ = FrameBudget{};
  budget_.frame = frame;
  budget_.nodes = kFrameNodeBudget;
  budget_.triangles = kFrameTriangleBudget;
  if (frame == 0) log::debug(kEngineTarget, "[ComposeFrame] Frame {}: {} items on root DL", frame, root_list_.size());
  FrameShapes& shapes = frame_shapes_;
  shapes.restart();
  for (const auto& [depth, node] : root_list_) {
    // A refused node ends the walk, not just this entry: the entries after it are left out, while
    // the shapes gathered so far are still returned.
    if (!take_node()) break;
    const auto it = movie_->characters.find(node.character_id);
    if (it == movie_->characters.end()) {
      if (frame < 5) {
        log::warn(kEngineTarget, "  [DL] Character id={} (depth={}) NOT FOUND in dictionary", node.character_id, depth);
      }
      // An unknown character is skipped without failing the frame, though take_node has already
      // been called for it.
      continue;
    }
    append_character(it->second, Placement{to_output(node.matrix), node.color_transform, 0, depth, &kRootSite}, shapes);
  }
  // Logs frames 0, 1 and 2, then every fiftieth: 50, 100, 150.
  if (frame < 3 || frame % 50 == 0) {
    log::info(kEngineTarget, "[ComposeFrame] Frame {}: total {} shapes to render", frame, shapes.size());
  }
  log_details_ = false;
  return shapes.shapes();
}

}  // namespace kestrel
