// The scene graph: a sprite's current display list expanded into meshes, placement matrices
// concatenated down the tree; also the pieces composition shares with it (buttons, texts, the
// cached shape meshes).

#include "engine/render_engine/swf_render_engine.h"

#include "base/log.h"
#include "engine/render/scene_math.h"
#include "engine/render/tessellator.h"
#include "engine/render_engine/engine_log.h"

#include <string>
#include <utility>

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

bool SwfRenderEngine::admit(RenderShape&& shape, std::vector<RenderShape>& out) {
  if (budget_.cancelled) return false;
  const std::uint64_t triangles = shape.indices.size() / 3;
  if (budget_.nodes == 0 || triangles > budget_.triangles) {
    budget_exhausted();
    return false;
  }
  budget_.triangles -= triangles;
  out.push_back(std::move(shape));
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

std::optional<RenderShape> SwfRenderEngine::tessellate_shape_cached(const Character::Shape& shape, const Matrix& m) {
  const ShapeKey key = shape_key(shape.id, m);
  if (const RenderShape* hit = mesh_cache_.find(key)) return *hit;
  std::optional<RenderShape> mesh = tessellate_shape(shape, m, movie_->characters);
  if (mesh) mesh_cache_.insert(key, *mesh);
  return mesh;
}

Character::Bitmap SwfRenderEngine::bitmap_pixels(const Character::Bitmap& bitmap) const {
  if (const auto it = replaced_bitmaps_.find(bitmap.id); it != replaced_bitmaps_.end()) {
    return {it->second->pixels, it->second->width, it->second->height, bitmap.id};
  }
  return bitmap;
}

SharedDisplayList SwfRenderEngine::current_sprite_list(const Character::Sprite& sprite) const {
  if (const auto it = sprite_lists_.find(sprite.id); it != sprite_lists_.end() && it->second) return it->second;
  auto first = std::make_shared<DisplayList>();
  if (!sprite.frames.empty()) apply_frame_items(*first, sprite.frames.front());
  return first;
}

SwfRenderEngine::TextDrawn SwfRenderEngine::append_text(const Character::Text& text, const Matrix& m,
                                                        bool rect_fallback, std::vector<RenderShape>& out) {
  if (const auto runs = text_layout_.layout_text(text)) {
    // A laid-out text whose glyphs are all blank draws nothing, not its bounds.
    std::vector<RenderShape> glyphs = TextLayout::tessellate_glyphs(*runs, m);
    if (glyphs.empty()) return TextDrawn::Nothing;
    for (RenderShape& g : glyphs) {
      if (!admit(std::move(g), out)) break;
    }
    return TextDrawn::Glyphs;
  }
  if (!rect_fallback) return TextDrawn::Nothing;
  std::optional<RenderShape> rect = text_rect_fallback(text, m);
  if (!rect) return TextDrawn::Nothing;
  rect->color = text_color(text);
  admit(std::move(*rect), out);
  return TextDrawn::Rect;
}

void SwfRenderEngine::append_button(const Character::Button& button, const Matrix& m,
                                    const ColorTransform& bitmap_transform, std::vector<RenderShape>& out) {
  for (const Character::ButtonPart& part : button.records) {
    if (!take_node()) return;
    const auto it = movie_->characters.find(part.character_id);
    if (it == movie_->characters.end()) continue;
    const Matrix combined = concat_matrix(m, part.matrix);
    const Character& c = it->second;
    if (const auto* shape = c.get<Character::Shape>()) {
      if (auto mesh = tessellate_shape(*shape, combined, movie_->characters)) {
        mesh->color = shape_fill_color(*shape);
        admit(std::move(*mesh), out);
      }
    } else if (const auto* bitmap = c.get<Character::Bitmap>()) {
      const Character::Bitmap px = bitmap_pixels(*bitmap);
      if (auto quad = bitmap_quad(px, combined)) {
        quad->color = apply_color_transform(kWhite, bitmap_transform);
        quad->texel_transform = bitmap_transform;
        admit(std::move(*quad), out);
      }
    } else if (const auto* text = c.get<Character::Text>()) {
      append_text(*text, combined, false, out);
    }
  }
}

void SwfRenderEngine::expand_sprite(const DisplayList& list, const Matrix& parent, unsigned depth,
                                    std::vector<RenderShape>& out) {
  if (depth > kMaxSpriteDepth) {
    // Once per frame: a sprite that contains itself reaches this on every branch.
    if (log_details_ && !std::exchange(budget_.depth_warned, true)) {
      log::warn(kEngineTarget, "Sprite recursion depth exceeded 10, stopping");
    }
    return;
  }
  const std::string indent(log_details_ ? 2 * std::size_t{depth} : 0, ' ');
  if (depth == 0 && log_details_) {
    log::info(kEngineTarget, "  [SceneGraph] Expanding sprite: {} items on display list", list.size());
  }

  for (const auto& [node_depth, node] : list) {
    if (!take_node()) return;
    const auto it = movie_->characters.find(node.character_id);
    if (it == movie_->characters.end()) {
      if (log_details_ && depth < 2) {
        log::warn(kEngineTarget, "    [SceneGraph] {}Character id={} NOT FOUND in dictionary", indent, node.character_id);
      }
      continue;
    }
    const Matrix m = concat_matrix(parent, node.matrix);
    const Character& c = it->second;
    if (const auto* shape = c.get<Character::Shape>()) {
      const Color color = apply_color_transform(shape_fill_color(*shape), node.color_transform);
      std::optional<RenderShape> mesh = tessellate_shape_cached(*shape, m);
      if (!mesh) {
        if (log_details_ && depth < 2) log::warn(kEngineTarget, "    [SceneGraph] {}Shape id={}: tessellation returned None", indent, shape->id);
        continue;
      }
      if (depth < 2) {
        log::debug(kEngineTarget, "    [SceneGraph] {}Shape id={}: {} verts, {} indices", indent, shape->id,
                   mesh->vertices.size(), mesh->indices.size());
      }
      mesh->color = color;
      mesh->texel_transform = node.color_transform;
      admit(std::move(*mesh), out);
    } else if (const auto* sprite = c.get<Character::Sprite>()) {
      if (depth < 3) {
        log::debug(kEngineTarget, "    [SceneGraph] {}Nested Sprite id={} ({} frames), recursing...", indent, sprite->id,
                   sprite->num_frames);
      }
      const SharedDisplayList inner = current_sprite_list(*sprite);
      expand_sprite(*inner, m, depth + 1, out);
    } else if (const auto* bitmap = c.get<Character::Bitmap>()) {
      const Character::Bitmap px = bitmap_pixels(*bitmap);
      std::optional<RenderShape> quad = bitmap_quad(px, m);
      if (!quad) {
        if (log_details_ && depth < 3) {
          log::warn(kEngineTarget, "    [SceneGraph] {}Bitmap id={} ({}x{}) tessellation failed", indent, bitmap->id,
                    px.width, px.height);
        }
        continue;
      }
      if (depth < 3) {
        log::debug(kEngineTarget, "    [SceneGraph] {}Bitmap id={} ({}x{}) tessellated as textured quad", indent,
                   bitmap->id, px.width, px.height);
      }
      quad->color = kWhite;
      admit(std::move(*quad), out);
    } else if (const auto* text = c.get<Character::Text>()) {
      const std::size_t before = out.size();
      const TextDrawn drawn = append_text(*text, m, true, out);
      if (depth < 2 && drawn == TextDrawn::Glyphs) {
        log::debug(kEngineTarget, "    [SceneGraph] {}Text id={} rendered with {} glyphs", indent, text->id,
                   out.size() - before);
      } else if (depth < 2 && drawn == TextDrawn::Rect) {
        log::debug(kEngineTarget, "    [SceneGraph] {}Text id={} rendered as rect (fallback)", indent, text->id);
      }
    } else if (const auto* button = c.get<Character::Button>()) {
      if (depth < 3) {
        log::debug(kEngineTarget, "    [SceneGraph] {}Button id={} with {} up records, expanding...", indent,
                   button->id, button->records.size());
      }
      append_button(*button, m, ColorTransform{}, out);
    }
  }
}

}  // namespace kestrel
