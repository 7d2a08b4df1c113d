#pragma once
// The tessellator: a shape placed by a matrix becomes one triangle mesh in output pixels, filled
// as one area of one flat colour under the shape's fill rule (line styles are not drawn; an
// edge that carries only a line still bounds the area). Also the textured quad of a bitmap and
// the single fill colour a shape is drawn with.

#include "engine/movie/swf_movie.h"
#include "engine/render/fill_tessellator.h"
#include "engine/render/render_mesh.h"
#include "engine/render/scene_math.h"
#include "swf/records.h"
#include "swf/shape.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kestrel {

// What the tessellator reads of a shape character: its records, its first fill-style array,
// its id (for the log) and whether it fills under the non-zero rule.
struct ShapeView {
  std::span<const swf::ShapeRecord> records;
  std::span<const swf::FillStyle> fill_styles;
  std::uint16_t id = 0;
  bool non_zero_winding = false;
  // The picture of the first bitmap fill style whose bitmap is in the dictionary (authoring
  // tools often write a placeholder bitmap fill naming no bitmap first): the mesh is then
  // textured with it. Null when no fill style names an existing bitmap.
  const Character::Bitmap* fill_bitmap = nullptr;
  // Which of `fill_styles` names fill_bitmap.
  std::size_t fill_bitmap_style = 0;
};
inline ShapeView shape_view(const Character::Shape& s) { return {s.records, s.fill_styles, s.id, s.non_zero_winding}; }
// The view with its picture fill looked up in the movie's dictionary.
ShapeView shape_view(const Character::Shape& s, const std::unordered_map<std::uint16_t, Character>& dictionary);

// The one path of a shape, in pixels of its own space, with the number of edges that added a
// segment (the fallback to the bounding box needs at least two).
struct ShapePath {
  Path path;
  std::uint32_t edges = 0;
};

// Walks a shape's edges into a path. Edges that move the pen by at most 0.001 px in both axes add
// no segment but still move the pen; a sub-path whose end lies within 0.01 px of its start is
// taken as closed without a closing line.
class ShapePathBuilder {
 public:
  void move_to(PathPoint p);
  void line_by(double dx, double dy);
  void curve_by(double control_dx, double control_dy, double anchor_dx, double anchor_dy);
  ShapePath finish() &&;

 private:
  void ensure_open();
  void close();
  PathBuilder builder_;
  PathPoint pen_;
  PathPoint start_;
  bool open_ = false;
  std::uint32_t edges_ = 0;
};

// `stop`, when given, is looked at every 4096 records; once it is set the walk ends early.
ShapePath build_shape_path(std::span<const swf::ShapeRecord> records, const std::atomic<bool>* stop = nullptr);

// Refusing vertex ids past 4294967294 bounds a mesh by its 32-bit indices.
inline constexpr std::uint64_t kMaxMeshVertices = 4294967295u;

// The mesh of a shape, or nothing (no records, or a degenerate fallback quad). Vertices carry
// the colour of the first fill style. A shape whose view names a fill bitmap gets that picture
// as its texture, with texture coordinates from the inverse of the fill's bitmap matrix (bitmap
// pixels to twips); repeating fills wrap, clipped fills hold the edge texel. A shape whose fill
// cannot be tessellated is the quad over every point its records visit (curve control points
// included), or nothing when that is under 0.1 px wide or tall. `max_vertices` exists for tests:
// a smaller budget makes tessellation attempts fail. `stop`, when given, is the owner's cancel:
// once it is set the tessellation ends within milliseconds, whatever the shape's size (a large
// shape is filled on a thread of its own, see fill_path), and answers nothing.
std::optional<ShapeMesh> tessellate_shape_mesh(const ShapeView& shape, std::uint64_t max_vertices = kMaxMeshVertices,
                                               const std::atomic<bool>* stop = nullptr);

// The mesh placed by the matrix, written into `out` (whose buffers are reused): every vertex's
// point through the matrix, the rest as the mesh has it. `out`'s colour and texel transform are
// left as they were.
void place_shape_mesh(const ShapeMesh& mesh, const FloatMatrix& matrix, RenderShape& out);

// The mesh of a shape at a placement matrix: tessellate_shape_mesh placed by the matrix.
std::optional<RenderShape> tessellate_shape(const ShapeView& shape, const swf::Matrix& matrix,
                                            std::uint64_t max_vertices = kMaxMeshVertices,
                                            const std::atomic<bool>* stop = nullptr);
inline std::optional<RenderShape> tessellate_shape(const Character::Shape& shape, const swf::Matrix& matrix) {
  return tessellate_shape(shape_view(shape), matrix);
}
inline std::optional<RenderShape> tessellate_shape(const Character::Shape& shape, const swf::Matrix& matrix,
                                                   const std::unordered_map<std::uint16_t, Character>& dictionary,
                                                   const std::atomic<bool>* stop = nullptr) {
  return tessellate_shape(shape_view(shape, dictionary), matrix, kMaxMeshVertices, stop);
}

// Texture coordinates of a bitmap fill: its matrix maps bitmap pixels to twips of the shape's
// space, so a point of that space (in pixels) goes back through the inverse to a bitmap pixel,
// and from there to 0..1 of the picture.
class BitmapFillMapping {
 public:
  // Nothing when the fill's matrix cannot be inverted or the picture is empty.
  static std::optional<BitmapFillMapping> make(const swf::Matrix& fill_matrix, std::uint32_t width,
                                               std::uint32_t height);
  Vec2 uv(double x_pixels, double y_pixels) const;

 private:
  // Shape pixels straight to texture coordinates.
  double a_ = 0, b_ = 0, c_ = 0, d_ = 0, tx_ = 0, ty_ = 0;
};

// Whether the shape fills anything: it defines a fill style (in its first array or a later one)
// and some edge selects one. Line styles are not drawn, so an outline-only shape draws nothing.
bool shape_has_fill(const Character::Shape& shape);

// The colour a shape is drawn with: the first fill style that has one (a solid colour, or the
// mean of a gradient's records); grey when none has.
Color shape_fill_color(const ShapeView& shape);
inline Color shape_fill_color(const Character::Shape& shape) { return shape_fill_color(shape_view(shape)); }

// A textured quad covering a bitmap of width × height pixels (one output pixel per bitmap pixel
// under the identity matrix). Bytes too few for the stated size are taken as a square picture.
std::optional<RenderShape> bitmap_quad(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                       const swf::Matrix& matrix);
// The same quad over a bitmap character, sharing its pixels.
std::optional<RenderShape> bitmap_quad(const Character::Bitmap& bitmap, const swf::Matrix& matrix);

}  // namespace kestrel
