// Frame rendering: the video picture, the JPEG-stream picture, or the root display list composed
// into meshes and drawn over the background.

#include "engine/render_engine/swf_render_engine.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/scene_math.h"
#include "engine/render/tessellator.h"
#include "engine/render_engine/engine_log.h"

#include <algorithm>

namespace kestrel {

Result<RenderedFrame> SwfRenderEngine::render_frame(std::uint32_t frame) {
  if (cancelled()) return std::unexpected(work_cancelled());
  const RenderSize out = renderer_->size();
  const Rgba8 stage = stage_background_.value_or(background_);
  const std::uint32_t bg = background_word(stage.r, stage.g, stage.b, stage.a);
  RenderedFrame result;
  if (is_video_) {
    if (current_video_) {
      result = renderer_->render_bitmap(current_video_->rgba, current_video_->width, current_video_->height, bg);
      if (frame < 5) {
        log::debug(kEngineTarget, "[Render] Video SWF frame {} rendered: {}x{} video", frame, current_video_->width,
                   current_video_->height);
      }
    } else {
      if (frame < 5) {
        log::warn(kEngineTarget, "[Render] Video SWF frame {}: no decoded video frame available, using fallback", frame);
      }
      result = background_frame(out.width, out.height, bg);
    }
  } else if (jpeg_frame_) {
    result = renderer_->render_bitmap(jpeg_frame_->rgba(), jpeg_frame_->width, jpeg_frame_->height, bg);
    if (frame < 5 || frame % 100 == 0) {
      log::info(kEngineTarget, "[Render] JPEG-stream frame {} rendered: {}x{} bitmap", frame, jpeg_frame_->width,
                jpeg_frame_->height);
    }
  } else if (!movie_) {
    return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  } else {
    const std::vector<RenderShape> shapes = compose_frame(frame);
    if (budget_.cancelled) return std::unexpected(work_cancelled());
    if (!shapes.empty()) {
      result = renderer_->render(bg, shapes);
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
  result.frame_index = frame;
  // A movie that declares 0 frames per second has no time base: every frame is stamped 0.
  result.timestamp = frame_rate_ > 0 ? static_cast<double>(frame) / frame_rate_ : 0.0;
  return result;
}

std::vector<RenderShape> SwfRenderEngine::compose_frame(std::uint32_t frame) {
  log_details_ = frame < 5;
  budget_ = FrameBudget{};
  budget_.frame = frame;
  budget_.nodes = kFrameNodeBudget;
  budget_.triangles = kFrameTriangleBudget;
  if (frame == 0) log::debug(kEngineTarget, "[ComposeFrame] Frame {}: {} items on root DL", frame, root_list_.size());
  std::vector<RenderShape> shapes;
  shapes.reserve(root_list_.size());
  for (const auto& [depth, node] : root_list_) {
    if (!take_node()) break;
    const auto it = movie_->characters.find(node.character_id);
    if (it == movie_->characters.end()) {
      if (frame < 5) {
        log::warn(kEngineTarget, "  [DL] Character id={} (depth={}) NOT FOUND in dictionary", node.character_id, depth);
      }
      continue;
    }
    const Matrix m = to_output(node.matrix);
    const Character& c = it->second;
    if (const auto* shape = c.get<Character::Shape>()) {
      const Color color = apply_color_transform(shape_fill_color(*shape), node.color_transform);
      std::optional<RenderShape> mesh = tessellate_shape_cached(*shape, m);
      if (!mesh) continue;
      if (frame == 0) log::debug(kEngineTarget, "  [DL] Shape id={} depth={}: {} verts", shape->id, depth, mesh->vertices.size());
      mesh->color = color;
      mesh->texel_transform = node.color_transform;
      admit(std::move(*mesh), shapes);
    } else if (const auto* sprite = c.get<Character::Sprite>()) {
      const auto recorded = sprite_lists_.find(sprite->id);
      const std::size_t before = shapes.size();
      if (frame < 5) {
        if (recorded != sprite_lists_.end()) {
          log::debug(kEngineTarget, "  [DL] Sprite id={} depth={} ({} items in DL), expanding via Scene Graph...",
                     sprite->id, depth, recorded->second ? recorded->second->size() : 0);
        } else {
          log::debug(kEngineTarget, "  [DL] Sprite id={} depth={} (no tracked DL, using frame 0 fallback)", sprite->id,
                     depth);
        }
      }
      // Only the matrix reaches a sprite's contents; its colour transform does not.
      expand_sprite(*current_sprite_list(*sprite), m, 0, shapes);
      if (frame < 5 && recorded != sprite_lists_.end()) {
        log::debug(kEngineTarget, "  [DL] Sprite id={} produced {} shapes", sprite->id, shapes.size() - before);
      }
    } else if (const auto* bitmap = c.get<Character::Bitmap>()) {
      const Character::Bitmap px = bitmap_pixels(*bitmap);
      const BitmapCacheKey key = bitmap_cache_key(px.rgba(), px.width, px.height, bitmap->id);
      if (bitmap_cache_get(bitmap_cache_, key, frame)) {
        if (frame < 5) {
          log::debug(kEngineTarget, "  [DL] Bitmap id={} depth={} ({}x{}) - CACHE HIT", bitmap->id, depth, px.width,
                     px.height);
        }
      } else {
        bitmap_cache_insert(bitmap_cache_, key, px.pixels, frame);
        if (frame < 5) {
          log::debug(kEngineTarget, "  [DL] Bitmap id={} depth={} ({}x{}) - CACHE MISS, stored", bitmap->id, depth,
                     px.width, px.height);
        }
      }
      std::optional<RenderShape> quad = bitmap_quad(px, m);
      if (!quad) continue;
      if (frame < 5) {
        log::debug(kEngineTarget, "  [DL] Bitmap id={} depth={} ({}x{}) tessellated: {} verts, {} indices", bitmap->id,
                   depth, px.width, px.height, quad->vertices.size(), quad->indices.size());
      }
      quad->color = apply_color_transform(kWhite, node.color_transform);
      quad->texel_transform = node.color_transform;
      admit(std::move(*quad), shapes);
    } else if (const auto* text = c.get<Character::Text>()) {
      const std::size_t before = shapes.size();
      const TextDrawn drawn = append_text(*text, m, true, shapes);
      if (frame < 5 && drawn == TextDrawn::Glyphs) {
        log::debug(kEngineTarget, "  [DL] Text id={} depth={} rendered with {} glyphs", text->id, depth,
                   shapes.size() - before);
      } else if (frame < 5 && drawn == TextDrawn::Rect) {
        const auto& b = text->bounds;
        log::debug(kEngineTarget, "  [DL] Text id={} depth={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) rendered as rect (fallback)",
                   text->id, depth, b.x, b.y, b.width, b.height);
      }
    } else if (const auto* button = c.get<Character::Button>()) {
      if (frame < 5) {
        log::debug(kEngineTarget, "  [DL] Button id={} depth={} with {} up records, expanding...", button->id, depth,
                   button->records.size());
      }
      append_button(*button, m, node.color_transform, shapes);
    }
  }
  if (frame < 3 || frame % 50 == 0) {
    log::info(kEngineTarget, "[ComposeFrame] Frame {}: total {} shapes to render", frame, shapes.size());
  }
  log_details_ = false;
  return shapes;
}

}  // namespace kestrel
