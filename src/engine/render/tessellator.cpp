/*
 * Turns a shape's edge records into triangles, and a bitmap into a textured quad. The records
 * become one path in shape pixels, which is filled at ever finer tolerances until an attempt
 * succeeds; the mesh stays in shape space until a separate step puts its points through a
 * placement matrix. When the path has too few edges or no tolerance works, the records' bounding
 * quad stands in. A stop flag is looked at between the stages, and memory running out during
 * tessellation ends in a warning and an empty answer.
 */
#include "engine/render/tessellator.h"

#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/saturate.h"
#include "swf/twips.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kTessellator;
// In double, so that the shapes' whole twips divide without truncation.
constexpr double kTwipsPerPixel = swf::kTwipsPerPixel;
// Finer tolerances are tried when a coarser one fails.
constexpr double kTolerances[] = {0.5, 0.1, 0.01};

Color color_of(const swf::Rgba& c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

// A fill style's flat colour: a solid colour, or the channel mean of a gradient's records;
// nothing for a gradient without records and for bitmap fills.
std::optional<Color> flat_color(const swf::FillStyle& style) {
  if (style.type == swf::FillType::Solid) return color_of(style.color);
  if (!swf::is_gradient(style.type) || style.gradient.records.empty()) return std::nullopt;
  Color sum{};
  for (const swf::GradientRecord& rec : style.gradient.records) {
    const Color c = color_of(rec.color);
    sum.r += c.r;
    sum.g += c.g;
    sum.b += c.b;
    sum.a += c.a;
  }
  // Each record weighs the same, wherever it sits along the gradient: one red and one blue record
  // give (0.5, 0, 0.5).
  const auto n = static_cast<float>(style.gradient.records.size());
  return Color{sum.r / n, sum.g / n, sum.b / n, sum.a / n};
}

// The vertex colour of a shape's mesh, from its first fill style only.
Color vertex_color(const ShapeView& shape) {
  if (shape.fill_styles.empty()) return kGrey;
  return flat_color(shape.fill_styles.front()).value_or(kGrey);
}

// The axes are tested one by one, not as a distance. One twip is 0.05 px, so a step of a whole
// twip passes both thresholds used below.
bool moved(PathPoint from, PathPoint to, double threshold) {
  return std::abs(to.x - from.x) > threshold || std::abs(to.y - from.y) > threshold;
}

// The smallest and largest x and y over every point the records visit (curve control points
// included), in pixels of the shape's space; (0, 0) for an axis without a point.
std::pair<PathPoint, PathPoint> record_bounds(std::span<const swf::ShapeRecord> records) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  PathPoint lo{inf, inf};
  PathPoint hi{-inf, -inf};
  PathPoint pen;
  const auto collect = [&](PathPoint p) {
    if (!std::isnan(p.x)) lo.x = std::min(lo.x, p.x), hi.x = std::max(hi.x, p.x);
    if (!std::isnan(p.y)) lo.y = std::min(lo.y, p.y), hi.y = std::max(hi.y, p.y);
  };
  for (const swf::ShapeRecord& record : records) {
    if (const auto* sc = std::get_if<swf::StyleChange>(&record)) {
      if (!sc->move_to) continue;
      pen = {sc->move_to->x / kTwipsPerPixel, sc->move_to->y / kTwipsPerPixel};
      collect(pen);
    } else if (const auto* se = std::get_if<swf::StraightEdge>(&record)) {
      pen = {pen.x + se->dx / kTwipsPerPixel, pen.y + se->dy / kTwipsPerPixel};
      collect(pen);
    } else if (const auto* ce = std::get_if<swf::CurvedEdge>(&record)) {
      // The deltas chain: the control point is relative to the pen, the anchor to the control
      // point, not to the pen.
      const PathPoint control{pen.x + ce->control_dx / kTwipsPerPixel, pen.y + ce->control_dy / kTwipsPerPixel};
      collect(control);
      pen = {control.x + ce->anchor_dx / kTwipsPerPixel, control.y + ce->anchor_dy / kTwipsPerPixel};
      collect(pen);
    }
  }
  // With no point on an axis the bounds are still the infinities they began with, lo above hi;
  // left so, they would reach the size test of bounds_mesh.
  if (lo.x > hi.x) lo.x = hi.x = 0.0;  // nothing collected
  if (lo.y > hi.y) lo.y = hi.y = 0.0;
  return {lo, hi};
}

// A bitmap-filled shape's texture and how its points find their texels.
struct FillTexture {
  ShapeTexture texture;
  BitmapFillMapping mapping;
};

// Answers nothing when the view names no usable picture or the fill's matrix has no inverse; the
// mesh then takes its flat vertex colour instead. The style index is checked against the array
// before it is used.
std::optional<FillTexture> fill_texture(const ShapeView& shape) {
  if (!shape.fill_bitmap || shape.fill_bitmap_style >= shape.fill_styles.size() || !shape.fill_bitmap->pixels) {
    return std::nullopt;
  }
  const swf::FillStyle& fill = shape.fill_styles[shape.fill_bitmap_style];
  if (!swf::is_bitmap(fill.type)) return std::nullopt;
  const Character::Bitmap& bitmap = *shape.fill_bitmap;
  auto mapping = BitmapFillMapping::make(fill.matrix, bitmap.width, bitmap.height);
  if (!mapping) return std::nullopt;
  const bool repeat =
      fill.type == swf::FillType::RepeatingBitmap || fill.type == swf::FillType::NonSmoothedRepeatingBitmap;
  return FillTexture{{bitmap.pixels, bitmap.width, bitmap.height, repeat}, *mapping};
}

// Collects the tessellator's output as a mesh in the shape's own space: each vertex's point as
// the tessellator gave it, with its colour and texture coordinates, and the indices.
class MeshBuilder final : public GeometryBuilder {
 public:
  // `fill` is held by reference, not copied, so it must outlive the builder; tessellate_or_throw
  // keeps it in a local declared before its attempts.
  MeshBuilder(Color color, const std::optional<FillTexture>& fill, std::uint64_t max_vertices)
      : color_(color), fill_(fill), max_vertices_(max_vertices) {
    mesh_.mesh.vertices.reserve(512);
    mesh_.points.reserve(512);
    mesh_.mesh.indices.reserve(1024);
  }
  std::optional<std::uint32_t> add_vertex(double x, double y) override {
    // The refusal comes before anything is stored, so points and vertices keep equal lengths. With
    // the default limit the last id given out is 4294967294, and the cast to 32 bits loses
    // nothing.
    if (mesh_.points.size() >= max_vertices_) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(mesh_.points.size());
    mesh_.points.push_back({x, y});
    // The position stays empty here: place_shape_mesh fills it from the point of the same index,
    // once a matrix is known.
    mesh_.mesh.vertices.push_back({{}, color_, fill_ ? fill_->mapping.uv(x, y) : Vec2{}});
    return id;
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    mesh_.mesh.indices.insert(mesh_.mesh.indices.end(), {a, b, c});
  }
  // Moves the mesh out, so the builder is spent afterwards. The texture is attached here, once for
  // the whole mesh.
  ShapeMesh take() && {
    if (fill_) mesh_.mesh.texture = fill_->texture;
    return std::move(mesh_);
  }
  bool empty() const { return mesh_.points.empty(); }

 private:
  Color color_;
  const std::optional<FillTexture>& fill_;
  std::uint64_t max_vertices_;
  ShapeMesh mesh_;
};

// The quad over every point the records visit, in the shape's space, or nothing when it is under
// 0.1 px wide or tall.
std::optional<ShapeMesh> bounds_mesh(std::span<const swf::ShapeRecord> records, Color color) {
  const auto [lo, hi] = record_bounds(records);
  // Measured in shape space, before any placement: a shape one twip (0.05 px) wide gives no quad,
  // however much its matrix enlarges it.
  if (hi.x - lo.x < 0.1 || hi.y - lo.y < 0.1) return std::nullopt;
  ShapeMesh quad;
  // The corners run round the rectangle in the order the other quad_mesh callers pass theirs, so
  // that point i belongs to vertex i.
  quad.points = {{lo.x, lo.y}, {hi.x, lo.y}, {hi.x, hi.y}, {lo.x, hi.y}};
  quad.mesh = quad_mesh({}, {}, color);
  return quad;
}

}  // namespace

// Notes the new start but begins no sub-path; ensure_open does that at the first edge, so several
// moves in a row leave no empty sub-paths behind.
void ShapePathBuilder::move_to(PathPoint p) {
  if (open_) close();
  pen_ = start_ = p;
}

void ShapePathBuilder::ensure_open() {
  if (open_) return;
  builder_.begin(pen_);
  start_ = pen_;
  open_ = true;
}

void ShapePathBuilder::line_by(double dx, double dy) {
  ensure_open();
  const PathPoint to{pen_.x + dx, pen_.y + dy};
  // A skipped step leaves no gap, because segments are given by their absolute end: the next one
  // runs from the last point added to wherever the pen has got to.
  if (moved(pen_, to, 0.001)) {
    builder_.line_to(to);
    ++edges_;
  }
  pen_ = to;
}

void ShapePathBuilder::curve_by(double control_dx, double control_dy, double anchor_dx, double anchor_dy) {
  ensure_open();
  const PathPoint control{pen_.x + control_dx, pen_.y + control_dy};
  const PathPoint anchor{control.x + anchor_dx, control.y + anchor_dy};
  // The ends alone decide. A quadratic curve that returns to its start runs out and back along one
  // line and encloses no area, so leaving it out loses no fill.
  if (moved(pen_, anchor, 0.001)) {
    builder_.quadratic_to(control, anchor);
    ++edges_;
  }
  pen_ = anchor;
}

void ShapePathBuilder::close() {
  // The closing line is not counted in edges_. Two counted edges can therefore already bound a
  // triangle, with this line as its third side.
  if (moved(pen_, start_, 0.01)) builder_.line_to(start_);
  builder_.close();
  open_ = false;
}

ShapePath ShapePathBuilder::finish() && {
  if (open_) close();
  return {std::move(builder_).build(), edges_};
}

ShapePath build_shape_path(std::span<const swf::ShapeRecord> records, const std::atomic<bool>* stop) {
  ShapePathBuilder b;
  std::size_t walked = 0;
  for (const swf::ShapeRecord& record : records) {
    // The count goes up first, so the flag is first read at record 4096 and a shorter shape does
    // not read it here. Breaking off leaves a truncated path that looks like a finished one, so a
    // caller that passes `stop` has to look at the flag again.
    if (++walked % 4096 == 0 && stop != nullptr && stop->load()) break;
    if (const auto* sc = std::get_if<swf::StyleChange>(&record)) {
      // Style changes without a move-to keep the sub-path open: all edges form one path.
      if (sc->move_to) b.move_to({sc->move_to->x / kTwipsPerPixel, sc->move_to->y / kTwipsPerPixel});
    } else if (const auto* se = std::get_if<swf::StraightEdge>(&record)) {
      b.line_by(se->dx / kTwipsPerPixel, se->dy / kTwipsPerPixel);
    } else if (const auto* ce = std::get_if<swf::CurvedEdge>(&record)) {
      b.curve_by(ce->control_dx / kTwipsPerPixel, ce->control_dy / kTwipsPerPixel, ce->anchor_dx / kTwipsPerPixel,
                 ce->anchor_dy / kTwipsPerPixel);
    }
  }
  return std::move(b).finish();
}

// The view borrows: its spans point into the shape and fill_bitmap into the dictionary, so both
// must outlive it and stay unchanged meanwhile. An id that is absent, names another kind of
// character or has no pixels is passed over for the next bitmap style.
ShapeView shape_view(const Character::Shape& s, const std::unordered_map<std::uint16_t, Character>& dictionary) {
  ShapeView view = shape_view(s);
  for (std::size_t i = 0; i < s.fill_styles.size(); ++i) {
    if (!swf::is_bitmap(s.fill_styles[i].type)) continue;
    const auto it = dictionary.find(s.fill_styles[i].bitmap_id);
    const Character::Bitmap* bitmap = it != dictionary.end() ? it->second.get<Character::Bitmap>() : nullptr;
    if (bitmap == nullptr || !bitmap->pixels) continue;
    view.fill_bitmap = bitmap;
    view.fill_bitmap_style = i;
    break;
  }
  return view;
}

// Worked example: a fill matrix with a = d = 1310720 (20 × 65536) and no skew maps one bitmap
// pixel to 20 twips, so a and d come to 1 here. For a picture 100 pixels wide a_ is 0.01, and a
// point at x = 50 gets u = 0.5.
std::optional<BitmapFillMapping> BitmapFillMapping::make(const swf::Matrix& fill_matrix, std::uint32_t width,
                                                         std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  // The fill matrix in doubles, scaled so that it maps bitmap pixels to shape pixels.
  const double a = fill_matrix.a / 65536.0 / kTwipsPerPixel, b = fill_matrix.b / 65536.0 / kTwipsPerPixel;
  const double c = fill_matrix.c / 65536.0 / kTwipsPerPixel, d = fill_matrix.d / 65536.0 / kTwipsPerPixel;
  const double tx = fill_matrix.tx / kTwipsPerPixel, ty = fill_matrix.ty / kTwipsPerPixel;
  const double det = a * d - b * c;
  // A determinant this close to zero means the matrix flattens the picture to a line or a point,
  // and dividing by it would give huge or infinite coordinates.
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return std::nullopt;
  // Inverse, then divided by the picture's size so that the far edge is 1.
  const double w = width, h = height;
  BitmapFillMapping m;
  m.a_ = d / det / w;
  m.c_ = -c / det / w;
  // The inverse's translation is the negated original put through the inverse's linear part: -(d ×
  // tx - c × ty) / det, written here with the sign taken in.
  m.tx_ = (c * ty - d * tx) / det / w;
  m.b_ = -b / det / h;
  m.d_ = a / det / h;
  m.ty_ = (b * tx - a * ty) / det / h;
  return m;
}

// The result is not limited to 0..1: points outside the picture give values beyond it, and the
// texture's repeat flag tells how those are to be read.
Vec2 BitmapFillMapping::uv(double x, double y) const {
  return {static_cast<float>(a_ * x + c_ * y + tx_), static_cast<float>(b_ * x + d_ * y + ty_)};
}

namespace {

// Does the work for both public entry points and lets std::bad_alloc pass through to
// unless_out_of_memory. An empty answer can mean no records, a set stop flag or a fallback quad
// that was too small; the caller cannot tell which.
std::optional<ShapeMesh> tessellate_or_throw(const ShapeView& shape, std::uint64_t max_vertices,
                                             const std::atomic<bool>* stop) {
  const auto stopped = [&] { return stop != nullptr && stop->load(); };
  if (shape.records.empty() || stopped()) return std::nullopt;
  const std::optional<FillTexture> fill = fill_texture(shape);
  const Color color = fill ? kWhite : vertex_color(shape);
  // The quad comes without texture coordinates, so each corner gets its own from the same mapping
  // that the tessellated vertices use.
  const auto fallback = [&] {
    auto quad = bounds_mesh(shape.records, color);
    if (quad && fill) {
      for (std::size_t i = 0; i < 4; ++i)
        quad->mesh.vertices[i].uv = fill->mapping.uv(quad->points[i].x, quad->points[i].y);
      quad->mesh.texture = fill->texture;
    }
    return quad;
  };
  ShapePath built = build_shape_path(shape.records, stop);
  // Must come before the path is used: a stopped walk returns the edges it had reached, which
  // would otherwise be filled as if they were the whole shape.
  if (stopped()) return std::nullopt;
  if (built.edges < 2) return fallback();
  const auto path = std::make_shared<const Path>(std::move(built.path));
  const FillRule rule = shape.non_zero_winding ? FillRule::NonZero : FillRule::EvenOdd;
  for (const double tolerance : kTolerances) {
    // A new builder for each attempt, so that vertices and triangles left by a failed one do not
    // mix with the next. The path itself is shared and stays the same.
    MeshBuilder mesh(color, fill, max_vertices);
    // An attempt that succeeds without giving a vertex counts as failed too, and the next finer
    // tolerance is tried.
    if (fill_path(path, {tolerance, rule}, mesh, stop) && !mesh.empty()) return std::move(mesh).take();
    // Tells a cancel from a failure. Without it a cancelled shape would go on to the other
    // tolerances and end with a warning and a fallback quad.
    if (stopped()) return std::nullopt;
  }
  log::warn(kTarget, "[Tessellator] Shape id={} tessellation failed (all tolerances), using bbox fallback", shape.id);
  return fallback();
}

// What `make` answers, or nothing (with a warning) when memory runs out on the way.
template <class Make>
auto unless_out_of_memory(const ShapeView& shape, Make&& make) -> decltype(make()) {
  // Catches std::bad_alloc alone; other exceptions go on to the caller. The result of `make` has
  // to be an optional, since nothing is the answer on failure.
  try {
    return make();
  } catch (const std::bad_alloc&) {
    log::warn(kTarget, "[Tessellator] Shape id={} not drawn: {}", shape.id, kOutOfMemoryText);
    return std::nullopt;
  }
}

}  // namespace

std::optional<ShapeMesh> tessellate_shape_mesh(const ShapeView& shape, std::uint64_t max_vertices,
                                               const std::atomic<bool>* stop) {
  return unless_out_of_memory(shape, [&] { return tessellate_or_throw(shape, max_vertices, stop); });
}

// Needs one point for each vertex, in the same order, as MeshBuilder and bounds_mesh provide. The
// vertices are copied whole first, for colour and texture coordinates, and their positions are
// then overwritten.
void place_shape_mesh(const ShapeMesh& mesh, const FloatMatrix& matrix, RenderShape& out) {
  out.vertices.assign(mesh.mesh.vertices.begin(), mesh.mesh.vertices.end());
  for (std::size_t i = 0; i < mesh.points.size(); ++i) {
    out.vertices[i].position = matrix.apply(mesh.points[i].x, mesh.points[i].y);
  }
  out.indices.assign(mesh.mesh.indices.begin(), mesh.mesh.indices.end());
  out.texture = mesh.mesh.texture;
}

std::optional<RenderShape> tessellate_shape(const ShapeView& shape, const swf::Matrix& matrix,
                                            std::uint64_t max_vertices, const std::atomic<bool>* stop) {
  // Placing runs inside the guard as well, because copying the vertices and indices into the new
  // shape allocates too.
  return unless_out_of_memory(shape, [&]() -> std::optional<RenderShape> {
    const std::optional<ShapeMesh> mesh = tessellate_or_throw(shape, max_vertices, stop);
    if (!mesh) return std::nullopt;
    RenderShape placed;
    place_shape_mesh(*mesh, to_float_matrix(matrix), placed);
    return placed;
  });
}

// Goes past styles that have no flat colour, where vertex_color stops at the first: a bitmap style
// followed by solid red gives red here and grey there.
Color shape_fill_color(const ShapeView& shape) {
  for (const swf::FillStyle& style : shape.fill_styles) {
    if (const std::optional<Color> c = flat_color(style)) return *c;
  }
  return kGrey;
}

namespace {

// The quad of bitmap_quad without its texture, and the picture size it settled on.
std::optional<RenderShape> untextured_bitmap_quad(std::size_t bytes, std::uint32_t& width, std::uint32_t& height,
                                                  const swf::Matrix& matrix) {
  if (bytes == 0 || width == 0 || height == 0) return std::nullopt;
  const std::uint64_t texels = bytes / 4;
  // The stated size, as a wrapping 32-bit product: a product that wraps to something the bytes
  // can hold passes, and the renderers skip texels past the end of the bytes anyway.
  const std::uint32_t stated = width * height;
  // For example, 40 bytes hold 10 texels; with a stated 5 × 5 the side becomes ceil(3.16) = 4, so
  // the picture is taken as 4 × 4. The zero test catches sizes such as 65536 × 65536, whose
  // product wraps to 0 and would pass the first comparison.
  if (texels < stated || stated == 0) {
    if (texels == 0) return std::nullopt;
    const std::uint32_t side = saturate_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(texels))));
    width = height = side;
  }
  const FloatMatrix m = to_float_matrix(matrix);
  const double w = width;
  const double h = height;
  return quad_mesh({m.apply(0, 0), m.apply(w, 0), m.apply(w, h), m.apply(0, h)},
                   {Vec2{0, 0}, Vec2{1, 0}, Vec2{1, 1}, Vec2{0, 1}}, kWhite);
}

}  // namespace

std::optional<RenderShape> bitmap_quad(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                       const swf::Matrix& matrix) {
  // Passes width and height by reference, so the texture below is given the size the quad settled
  // on, not the stated one. The pixels are copied after this has succeeded, so refused input costs
  // no copy.
  auto mesh = untextured_bitmap_quad(rgba.size(), width, height, matrix);
  if (mesh)
    mesh->texture =
        ShapeTexture{std::make_shared<const std::vector<std::uint8_t>>(rgba.begin(), rgba.end()), width, height};
  return mesh;
}

std::optional<RenderShape> bitmap_quad(const Character::Bitmap& bitmap, const swf::Matrix& matrix) {
  if (!bitmap.pixels) return std::nullopt;
  std::uint32_t width = bitmap.width;
  std::uint32_t height = bitmap.height;
  auto mesh = untextured_bitmap_quad(bitmap.pixels->size(), width, height, matrix);
  if (mesh) mesh->texture = ShapeTexture{bitmap.pixels, width, height};
  return mesh;
}

// The two conditions are gathered separately over all the records: a style defined in one place
// and a selection made in another are enough, and the selected index is not looked up.
bool shape_has_fill(const Character::Shape& shape) {
  bool styles = !shape.fill_styles.empty();
  bool selected = false;
  for (const swf::ShapeRecord& record : shape.records) {
    const auto* change = std::get_if<swf::StyleChange>(&record);
    if (change == nullptr) continue;
    if (change->new_styles && !change->new_styles->fill_styles.empty()) styles = true;
    // Index 0 selects no fill, and a side the record does not mention counts as 0, so a change of
    // line style alone selects nothing.
    if (change->fill_style0.value_or(0) != 0 || change->fill_style1.value_or(0) != 0) selected = true;
  }
  return styles && selected;
}

}  // namespace kestrel
