#pragma once
// The records every mesh producer and both renderers share: colours, vertices, textures and
// drawable shapes. A "mesh" is a RenderShape whose `color` the caller has yet to set.

#include "engine/image/rgba_image.h"
#include "swf/records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

// Four floats in 0..1, straight (not premultiplied) alpha.
struct Color {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 0.0f;
  bool operator==(const Color&) const = default;
};

// Where a shape has no usable flat colour.
inline constexpr Color kGrey{0.5f, 0.5f, 0.5f, 1.0f};
inline constexpr Color kWhite{1.0f, 1.0f, 1.0f, 1.0f};

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Vec2&) const = default;
};

struct Vertex {
  // Output pixels, origin top-left, y downwards; may lie outside the frame.
  Vec2 position;
  // Set by the producer; neither renderer reads it (solid meshes take the shape's colour).
  Color color;
  // (0, 0) is the top-left corner of the first texel, (1, 1) the bottom-right of the last.
  Vec2 uv;
  bool operator==(const Vertex&) const = default;
};
// The GPU vertex format relies on this layout.
static_assert(sizeof(Vertex) == 32);
static_assert(offsetof(Vertex, position) == 0);
static_assert(offsetof(Vertex, color) == 8);
static_assert(offsetof(Vertex, uv) == 24);

// A textured shape's picture: RGBA, straight alpha, rows top to bottom, shared with the bitmap
// it shows (pictures never change once made, so meshes hold them without copying). The pixels
// may be fewer than width × height × 4 bytes; texels past their end are not drawn.
struct ShapeTexture {
  SharedPixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Texture coordinates outside 0..1 wrap around (a repeating bitmap fill); otherwise they are
  // held at the edge texel.
  bool repeat = false;

  std::span<const std::uint8_t> rgba() const {
    return pixels ? std::span<const std::uint8_t>(*pixels) : std::span<const std::uint8_t>();
  }
  bool operator==(const ShapeTexture& o) const {
    return width == o.width && height == o.height && repeat == o.repeat && std::ranges::equal(rgba(), o.rgba());
  }
};

struct RenderShape {
  std::vector<Vertex> vertices;
  // A triangle list; a trailing group of fewer than three indices draws nothing.
  std::vector<std::uint32_t> indices;
  // Present for a bitmap; absent for a solid shape.
  std::optional<ShapeTexture> texture;
  // Colour of every covered pixel of a solid shape; unused when there is a texture.
  Color color;
  // A textured shape's colour transform, applied to every texel's bytes as a colour is
  // transformed (multiplier and adder per channel); unused for a solid shape.
  swf::CxForm texel_transform;
  bool operator==(const RenderShape&) const = default;
};

// A point of a shape's own space, in its pixels.
struct ShapePoint {
  double x = 0.0;
  double y = 0.0;
};

// A shape's mesh in the shape's own space: the triangles do not depend on where the shape is
// placed (its curves are flattened to a tolerance in its own pixels), so one tessellation serves
// every matrix. `mesh` holds the vertices' colours and texture coordinates, the indices and the
// texture; `points` each vertex's position in the shape's pixels, which placing maps to output
// pixels.
struct ShapeMesh {
  RenderShape mesh;
  std::vector<ShapePoint> points;
};

// Four corners with their texture coordinates as two triangles (indices 0 1 2, 0 2 3).
inline RenderShape quad_mesh(const std::array<Vec2, 4>& corners, const std::array<Vec2, 4>& uvs, Color color) {
  RenderShape mesh;
  mesh.vertices.reserve(4);
  for (std::size_t i = 0; i < 4; ++i) mesh.vertices.push_back({corners[i], color, uvs[i]});
  mesh.indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

// A background colour as the renderers take it: the RGBA bytes read as a little-endian word
// (red in the lowest byte, alpha in the highest).
constexpr std::uint32_t background_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

}  // namespace kestrel
