// The scene graph: every placed character (on the root list, in a sprite's current display list,
// as a button's up-state record) turned into meshes by one function, placement matrices and
// colour transforms concatenated down the tree; also the pieces it draws with (texts, the
// cached shape meshes, the composition budget).

#include "base/log.h"
#include "base/overloaded.h"
#include "engine/render/scene_math.h"
#include "engine/render/tessellator.h"
#include "engine/render_engine/engine_log.h"
#include "engine/render_engine/swf_render_engine.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrel {

namespace {

Color text_color(const Character::Text& text) {
  return {text.color.r / 255.0f, text.color.g / 255.0f, text.color.b / 255.0f, text.color.a / 255.0f};
}

}  // namespace

bool SwfRenderEngine::take_node() {
  // The owner's cancel ends the composition as the budget does, and render_frame then fails.
  if (cancelled()) {
    budget_.cancelled = true;
    budget_.nodes = 0;
    budget_.triangles = 0;
    return false;
  }
  if (budget_.nodes == 0) {
    budget_exhausted();
    return false;
  }
  --budget_.nodes;
  return true;
}

bool SwfRenderEngine::admit_triangles(std::uint64_t triangles) {
  if (budget_.cancelled) return false;
  if (budget_.nodes == 0 || triangles > budget_.triangles) {
    budget_exhausted();
    return false;
  }
  budget_.triangles -= triangles;
  return true;
}

bool SwfRenderEngine::admit(RenderShape&& shape, FrameShapes& out) {
  if (!admit_triangles(shape.indices.size() / 3)) return false;
  out.push(std::move(shape));
  return true;
}

void SwfRenderEngine::budget_exhausted() {
  // Once refused, the frame takes nothing more, so what it draws does not depend on the sizes
  // of whatever comes after.
  budget_.nodes = 0;
  budget_.triangles = 0;
  if (std::exchange(budget_.exhausted_warned, true)) return;
  log::warn(kEngineTarget,
            "[ComposeFrame] Frame {}: composition budget reached ({} placed characters, {} triangles); the rest of "
            "the frame is not drawn",
            budget_.frame, kFrameNodeBudget, kFrameTriangleBudget);
}

Matrix SwfRenderEngine::to_output(const Matrix& node_matrix) const {
  return root_is_identity_ ? node_matrix : concat_matrix(root_transform_, node_matrix);
}

const ShapeMesh* SwfRenderEngine::shape_mesh_cached(const Character::Shape& shape) {
  const ShapeKey key = shape_key(shape.id);
  if (const ShapeMesh* hit = mesh_cache_.find(key)) return hit;
  std::optional<ShapeMesh> mesh =
      tessellate_shape_mesh(shape_view(shape, movie_->characters), kMaxMeshVertices, cancel_);
  if (!mesh) {
    // A tessellation the cancel ended ends the composition with it.
    if (cancelled()) budget_.cancelled = true;
    return nullptr;
  }
  if (const ShapeMesh* kept = mesh_cache_.insert(key, std::move(*mesh))) return kept;
  uncached_mesh_ = std::move(*mesh);
  return &*uncached_mesh_;
}

Character::Bitmap SwfRenderEngine::bitmap_pixels(const Character::Bitmap& bitmap) const {
  return jpeg_stream_ ? jpeg_stream_->drawn_bitmap(bitmap) : bitmap;
}

SharedDisplayList SwfRenderEngine::current_sprite_list(const Character::Sprite& sprite) const {
  if (const auto it = sprite_lists_.find(sprite.id); it != sprite_lists_.end() && it->second) return it->second;
  auto first = std::make_shared<DisplayList>();
  if (!sprite.frames.empty()) apply_frame_items(*first, sprite.frames.front());
  return first;
}

SwfRenderEngine::TextDrawn SwfRenderEngine::append_text_shapes(const Character::Text& text, const Placement& at,
                                                               FrameShapes& out) {
  if (const auto runs = text_layout_.layout_text(text)) {
    // A laid-out text whose glyphs are all blank draws nothing, not its bounds.
    std::vector<RenderShape> glyphs = TextLayout::tessellate_glyphs(*runs, at.matrix);
    TextLayout::clip_to_field(text, at.matrix, glyphs);
    if (glyphs.empty()) return TextDrawn::Nothing;
    for (RenderShape& g : glyphs) {
      g.color = apply_color_transform(g.color, at.color_transform);
      if (!admit(std::move(g), out)) break;
    }
    return TextDrawn::Glyphs;
  }
  if (!at.site->text_bounds_fallback) return TextDrawn::Nothing;
  std::optional<RenderShape> rect = text_rect_fallback(text, at.matrix);
  if (!rect) return TextDrawn::Nothing;
  rect->color = apply_color_transform(text_color(text), at.color_transform);
  admit(std::move(*rect), out);
  return TextDrawn::Rect;
}

std::optional<unsigned> SwfRenderEngine::sprite_list_level(const Placement& at) const {
  if (!log_details_ || at.site != &kSpriteSite || at.level == 0) return std::nullopt;
  return at.level - 1;
}

std::optional<std::string> SwfRenderEngine::detail_indent(const Placement& at) const {
  // Per-item records for the first frames and the first levels of nesting only.
  if (!log_details_ || at.level >= 2) return std::nullopt;
  return std::string(2 * std::size_t{at.level}, ' ');
}

void SwfRenderEngine::append_character(const Character& c, const Placement& at, FrameShapes& out) {
  // One alternative per character kind and no fallback: a new kind does not compile until it is
  // drawn here, or said here to draw nothing.
  std::visit(Overloaded{
                 [&](const Character::Shape& shape) { append_shape(shape, at, out); },
                 [&](const Character::Sprite& sprite) { append_sprite(sprite, at, out); },
                 [&](const Character::Bitmap& bitmap) { append_bitmap(bitmap, at, out); },
                 [&](const Character::Text& text) { append_text(text, at, out); },
                 [&](const Character::Button& button) { append_button(button, at, out); },
                 // A video-based movie's pictures are drawn in place of its scene, not where a
                 // stream is placed; a placed stream of any other movie draws nothing.
                 [](const Character::VideoStream&) {},
                 // Fonts are drawn only through the texts that use them.
                 [](const Character::Font&) {},
             },
             c.value);
}

void SwfRenderEngine::append_shape(const Character::Shape& shape, const Placement& at, FrameShapes& out) {
  // Line styles are not drawn: a shape that fills nothing shows nothing.
  if (!shape_has_fill(shape)) return;
  const ShapeMesh* mesh = shape_mesh_cached(shape);
  if (mesh == nullptr) {
    if (const auto list = sprite_list_level(at); list && *list < 2) {
      log::warn(kEngineTarget, "    [SceneGraph] {}Shape id={}: tessellation returned None",
                std::string(2 * std::size_t{*list}, ' '), shape.id);
    }
    return;
  }
  if (const auto indent = detail_indent(at)) {
    log::debug(kEngineTarget, "  {} {}Shape id={} depth={}: {} verts, {} indices", at.site->tag, *indent, shape.id,
               at.depth, mesh->mesh.vertices.size(), mesh->mesh.indices.size());
  }
  if (!admit_triangles(mesh->mesh.indices.size() / 3)) return;
  // The placed mesh goes straight into the frame's buffers: the cached one is only read.
  RenderShape& placed = out.next();
  place_shape_mesh(*mesh, to_float_matrix(at.matrix), placed);
  placed.color = apply_color_transform(shape_fill_color(shape), at.color_transform);
  placed.texel_transform = at.color_transform;
}

void SwfRenderEngine::append_sprite(const Character::Sprite& sprite, const Placement& at, FrameShapes& out) {
  if (const auto indent = detail_indent(at)) {
    log::debug(kEngineTarget, "  {} {}Sprite id={} depth={} ({} frames), expanding via Scene Graph...", at.site->tag,
               *indent, sprite.id, at.depth, sprite.num_frames);
  }
  // A sprite without a recorded list (never reached by frame preparation, as in a button)
  // shows its first frame.
  expand_sprite(*current_sprite_list(sprite), at, out);
}

void SwfRenderEngine::append_bitmap(const Character::Bitmap& bitmap, const Placement& at, FrameShapes& out) {
  const Character::Bitmap px = bitmap_pixels(bitmap);
  if (at.site->tracks_bitmaps) {
    const BitmapCacheKey key = bitmap_cache_key(px.rgba(), px.width, px.height, bitmap.id);
    if (!bitmap_cache_get(bitmap_cache_, key, budget_.frame))
      bitmap_cache_insert(bitmap_cache_, key, px.pixels, budget_.frame);
  }
  std::optional<RenderShape> quad = bitmap_quad(px, at.matrix);
  if (!quad) {
    if (const auto list = sprite_list_level(at); list && *list < 3) {
      log::warn(kEngineTarget, "    [SceneGraph] {}Bitmap id={} ({}x{}) tessellation failed",
                std::string(2 * std::size_t{*list}, ' '), bitmap.id, px.width, px.height);
    }
    return;
  }
  if (const auto indent = detail_indent(at)) {
    log::debug(kEngineTarget, "  {} {}Bitmap id={} depth={} ({}x{}) tessellated as textured quad", at.site->tag,
               *indent, bitmap.id, at.depth, px.width, px.height);
  }
  quad->color = apply_color_transform(kWhite, at.color_transform);
  quad->texel_transform = at.color_transform;
  admit(std::move(*quad), out);
}

void SwfRenderEngine::append_text(const Character::Text& text, const Placement& at, FrameShapes& out) {
  const std::size_t before = out.size();
  const TextDrawn drawn = append_text_shapes(text, at, out);
  const auto indent = detail_indent(at);
  if (indent && drawn == TextDrawn::Glyphs) {
    log::debug(kEngineTarget, "  {} {}Text id={} depth={} rendered with {} glyphs", at.site->tag, *indent, text.id,
               at.depth, out.size() - before);
  } else if (indent && drawn == TextDrawn::Rect) {
    const auto& b = text.bounds;
    log::debug(kEngineTarget,
               "  {} {}Text id={} depth={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) rendered as rect (fallback)",
               at.site->tag, *indent, text.id, at.depth, b.x, b.y, b.width, b.height);
  }
}

void SwfRenderEngine::append_button(const Character::Button& button, const Placement& at, FrameShapes& out) {
  if (const auto indent = detail_indent(at)) {
    log::debug(kEngineTarget, "  {} {}Button id={} depth={} with {} up records, expanding...", at.site->tag, *indent,
               button.id, at.depth, button.records.size());
  }
  // Records are one level further down, so that a button that shows itself ends at the limit.
  if (at.level > kMaxSpriteDepth) return;
  for (const Character::ButtonPart& part : button.records) {
    if (!take_node()) return;
    const auto it = movie_->characters.find(part.character_id);
    if (it == movie_->characters.end()) continue;
    // The record's own transform first, then the button's.
    const Placement record{concat_matrix(at.matrix, part.matrix),
                           concat_color_transform(at.color_transform, part.color_transform), at.level + 1, part.depth,
                           &kButtonSite};
    append_character(it->second, record, out);
  }
}

void SwfRenderEngine::expand_sprite(const DisplayList& list, const Placement& parent, FrameShapes& out) {
  if (parent.level > kMaxSpriteDepth) {
    // Once per frame: a sprite that contains itself reaches this on every branch.
    if (log_details_ && !std::exchange(budget_.depth_warned, true)) {
      log::warn(kEngineTarget, "Sprite recursion depth exceeded 10, stopping");
    }
    return;
  }
  if (parent.level == 0 && log_details_) {
    log::info(kEngineTarget, "  [SceneGraph] Expanding sprite: {} items on display list", list.size());
  }
  for (const auto& [node_depth, node] : list) {
    if (!take_node()) return;
    const auto it = movie_->characters.find(node.character_id);
    if (it == movie_->characters.end()) {
      if (log_details_ && parent.level < 2) {
        log::warn(kEngineTarget, "    [SceneGraph] {}Character id={} NOT FOUND in dictionary",
                  std::string(2 * std::size_t{parent.level}, ' '), node.character_id);
      }
      continue;
    }
    // Matrix and colour transform travel down the tree alike.
    const Placement child{concat_matrix(parent.matrix, node.matrix),
                          concat_color_transform(parent.color_transform, node.color_transform), parent.level + 1,
                          node_depth, &kSpriteSite};
    append_character(it->second, child, out);
  }
}

}  // namespace kestrel
