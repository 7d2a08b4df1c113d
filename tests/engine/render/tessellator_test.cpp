/*
 * Follows shape records from path building through tessellation to drawn pixels, and raw bitmap
 * bytes to a textured quad. Records are in twips, while meshes and paths are in pixels, so most
 * expected numbers are the input divided by 20. Some tests inspect the mesh itself; others draw it
 * with the CPU renderer and sample pixels well away from edges, so that they do not depend on how
 * the triangles are cut. Log captures tell a quiet result from one reached after failed attempts.
 */
#include "engine/render/tessellator.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/render_test_util.h"
#include "engine/render/shape_test_util.h"
#include "support/frame_artifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kestrel {
namespace {

using test::curve;
using test::line;
using test::move_to;
using test::style_change;

// Matched as part of a logged message: the fallback test finds the same single warning by this
// text and by its shape id prefix.
constexpr std::string_view kWarn = "tessellation failed (all tolerances), using bbox fallback";

swf::FillStyle solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  swf::FillStyle f;
  f.type = swf::FillType::Solid;
  f.color = {r, g, b, a};
  return f;
}
// Every record gets 0 as its first member, so the expected colours can depend only on the colours
// passed in.
swf::FillStyle gradient(std::vector<swf::Rgba> colors, swf::FillType type = swf::FillType::LinearGradient) {
  swf::FillStyle f;
  f.type = type;
  for (const swf::Rgba& c : colors) f.gradient.records.push_back({0, c});
  return f;
}
swf::FillStyle bitmap_fill() {
  swf::FillStyle f;
  f.type = swf::FillType::ClippedBitmap;
  f.bitmap_id = 7;
  return f;
}

// Keeps vertex order, so comparing the result with a list also pins down which corner comes first.
std::vector<Vec2> positions(const RenderShape& mesh) {
  std::vector<Vec2> out;
  for (const Vertex& v : mesh.vertices) out.push_back(v.position);
  return out;
}

// Adds unsigned areas, so overlapping triangles count twice and push the sum above the outline's
// area instead of cancelling out. Writing the bound as i + 3 <= size avoids unsigned wrap-around
// on an empty mesh.
double mesh_area(const RenderShape& mesh) {
  double sum = 0;
  for (std::size_t i = 0; i + 3 <= mesh.indices.size(); i += 3) {
    const Vec2 a = mesh.vertices[mesh.indices[i]].position;
    const Vec2 b = mesh.vertices[mesh.indices[i + 1]].position;
    const Vec2 c = mesh.vertices[mesh.indices[i + 2]].position;
    sum += std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
  }
  return sum;
}

// How many of the mesh's triangles hold the point strictly inside.
int cover_count(const RenderShape& mesh, Vec2 p) {
  int n = 0;
  for (std::size_t i = 0; i + 3 <= mesh.indices.size(); i += 3) {
    double s[3];
    for (int k = 0; k < 3; ++k) {
      const Vec2 a = mesh.vertices[mesh.indices[i + k]].position;
      const Vec2 b = mesh.vertices[mesh.indices[i + (k + 1) % 3]].position;
      // The sign tells on which side of the edge from a to b the point lies; zero means it is on
      // the edge's line.
      s[k] = double(b.x - a.x) * (p.y - a.y) - double(p.x - a.x) * (b.y - a.y);
    }
    // Accepts both windings, as the triangles' orientation is not fixed here. A point on a shared
    // edge counts for neither triangle.
    if ((s[0] > 0 && s[1] > 0 && s[2] > 0) || (s[0] < 0 && s[1] < 0 && s[2] < 0)) ++n;
  }
  return n;
}

// Draws a mesh in opaque black on white, the way the engine's CPU path would.
RenderedFrame draw(RenderShape mesh, std::uint32_t w, std::uint32_t h) {
  // The mesh was taken by value, so overriding its colour leaves the caller's copy alone.
  mesh.color = {0, 0, 0, 1};
  CpuRenderer renderer(w, h);
  return renderer.render(background_word(255, 255, 255, 255), {&mesh, 1});
}
// One channel is enough, because draw() paints only black on white.
bool black(const RenderedFrame& f, std::uint32_t x, std::uint32_t y) { return test::pixel_at(f, x, y)[0] == 0; }

// With too few usable edges to enclose an area, the result is the bounding box, or nothing if that
// is too flat. In the curve row the control point is at y = 200 twips, so the box is 10 px tall
// although the curve itself rises only to 5 px.
TEST(Tessellator, ShapesWithoutEnoughEdges) {
  struct Row {
    const char* name;
    std::vector<swf::ShapeRecord> records;
    std::optional<std::vector<Vec2>> corners;
  };
  const Row rows[] = {
      {"no records", {}, std::nullopt},
      {"one diagonal edge: its bounding box",
       {move_to(0, 0), line(200, 200)},
       std::vector<Vec2>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
      {"one horizontal edge: too flat", {move_to(0, 0), line(200, 0)}, std::nullopt},
      {"one curve: the box takes in its control point",
       {move_to(0, 0), curve(100, 200, 100, -200)},
       std::vector<Vec2>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
      {"a move-to and zero-length edges",
       {move_to(20, 20), line(0, 0), line(0, 0), line(200, 200)},
       std::vector<Vec2>{{1, 1}, {11, 1}, {11, 11}, {1, 11}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture capture;
    const std::optional<RenderShape> mesh = tessellate_shape({row.records, {}, 5, false}, swf::Matrix{});
    ASSERT_EQ(mesh.has_value(), row.corners.has_value());
    if (mesh) {
      EXPECT_EQ(positions(*mesh), *row.corners);
      EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
      EXPECT_FALSE(mesh->texture);
    }
    // This box is an expected result, not a failed tessellation, so it must not log the fallback
    // warning.
    EXPECT_TRUE(capture.records().empty());
  }
}

// The matrix is already applied to the mesh's positions: x = 0 and 20 become 2 × 0 + 10 = 10 and 2
// × 20 + 10 = 50, and y = 0 and 20 become -5 and 15.
TEST(Tessellator, SquareMeshUnderAMatrix) {
  const auto records = test::square_records(0, 0, 400);  // 20 px
  swf::Matrix m;
  m.a = 2 * 65536;  // twice as wide
  m.tx = 200;       // 10 px to the right
  m.ty = -100;
  const std::optional<RenderShape> mesh = tessellate_shape({records, {}, 1, false}, m);
  ASSERT_TRUE(mesh);
  // Four vertices also show that the last edge's return to the start adds no duplicate corner.
  EXPECT_EQ(mesh->vertices.size(), 4u);
  EXPECT_NEAR(mesh_area(*mesh), 40.0 * 20.0, 1e-3);
  for (const Vertex& v : mesh->vertices) {
    // Tests membership instead of a fixed list, as the order of the tessellator's vertices is not
    // part of what is promised.
    EXPECT_TRUE(v.position.x == 10 || v.position.x == 50);
    EXPECT_TRUE(v.position.y == -5 || v.position.y == 15);
    EXPECT_EQ(v.uv, (Vec2{0, 0}));
  }
}

// Lengths here are pixels, handed straight to the builder. The two rows lie on either side of the
// closing tolerance: a gap of 10 - 9.995 = 0.005 is taken as closed, one of 0.02 is not.
TEST(ShapePathBuilder, ClosingAndTinyEdges) {
  struct Row {
    const char* name;
    double last_dy;
    std::size_t segments;
  };
  const Row rows[] = {
      {"a square ending 0.005 px short of its start is closed without a closing line", -9.995, 4},
      {"0.02 px short gets a closing line, not counted as an edge", -9.98, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShapePathBuilder b;
    b.move_to({0, 0});
    b.line_by(10, 0);
    b.line_by(0, 10);
    b.line_by(-10, 0);
    b.line_by(0, row.last_dy);
    // finish() is called on an rvalue, so the builder is given up here and each case starts with a
    // new one.
    const ShapePath p = std::move(b).finish();
    ASSERT_EQ(p.path.sub_paths.size(), 1u);
    ASSERT_EQ(p.path.sub_paths[0].segments.size(), row.segments);
    // The edge count covers drawn edges only, so it stays 4 even when a closing line makes five
    // segments.
    EXPECT_EQ(p.edges, 4u);
    if (row.segments == 5) {
      EXPECT_EQ(p.path.sub_paths[0].segments.back().end, (PathPoint{0, 0}));
    }
  }
  {
    SCOPED_TRACE("tiny edges add nothing but their displacement is kept");
    ShapePathBuilder b;
    b.move_to({0, 0});
    b.line_by(10, 0);
    // Each step is too short to become a segment, but the pen must still move. Dropping the
    // displacement would shift everything after it, and many tiny edges would add up to a visible
    // error.
    for (int i = 0; i < 4; ++i) b.line_by(0.0009, 0.0009);
    b.curve_by(0.0005, 0, 0, 0.0005);
    b.line_by(0, 10);
    const ShapePath p = std::move(b).finish();
    ASSERT_EQ(p.path.sub_paths.size(), 1u);
    const auto& segs = p.path.sub_paths[0].segments;
    ASSERT_EQ(segs.size(), 3u);  // two edges and the closing line
    EXPECT_EQ(p.edges, 2u);
    // 10 + 0.0036 from the four lines + 0.0005 from the curve = 10.0041. The 1e-12 tolerance holds
    // only if the pen is kept in double precision; float steps near 10 are about 1e-6.
    EXPECT_NEAR(segs[1].end.x, 10.0 + 4 * 0.0009 + 0.0005, 1e-12);
    EXPECT_NEAR(segs[1].end.y, 10.0 + 4 * 0.0009 + 0.0005, 1e-12);
  }
}

TEST(ShapePathBuilder, StyleChangesAndMoveTo) {
  struct Row {
    const char* name;
    std::vector<swf::ShapeRecord> records;
    std::size_t sub_paths;
  };
  // A style change alone does not lift the pen, while a move-to does. One with no edges after it
  // must leave no empty sub-path, because the loop below calls back() on each segment list.
  const Row rows[] = {
      {"a style change without move-to keeps one sub-path",
       {move_to(0, 0), line(200, 0), style_change(), line(0, 200), line(-200, 0)},
       1},
      {"a move-to closes the open sub-path",
       {move_to(0, 0), line(200, 0), line(0, 200), move_to(400, 0), line(200, 0), line(0, 200)},
       2},
      {"a trailing move-to leaves nothing", {move_to(0, 0), line(200, 0), line(0, 200), move_to(400, 0)}, 1},
      {"edges before any move-to start at the origin", {line(200, 0), line(0, 200)}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ShapePath p = build_shape_path(row.records);
    ASSERT_EQ(p.path.sub_paths.size(), row.sub_paths);
    for (const SubPath& sub : p.path.sub_paths) {
      EXPECT_EQ(sub.segments.back().end, sub.start);  // closed back to its start
    }
  }
  // The first row runs (0, 0), (10, 0), (10, 10), (0, 10) in pixels and stops there, so one
  // closing line is added.
  const ShapePath p = build_shape_path(rows[0].records);
  EXPECT_EQ(p.path.sub_paths[0].segments.size(), 4u);  // three edges and the closing line
}

// The outline winds twice around the star's middle and once around each point. Two is even, so
// even-odd leaves a hole at the centre where non-zero fills it; the points are filled under both
// rules.
TEST(Tessellator, StarUnderEachFillRule) {
  const auto records = test::star_records(1000, 1000, 800);  // centre (50, 50), radius 40 px
  for (const bool non_zero : {false, true}) {
    SCOPED_TRACE(non_zero ? "non-zero" : "even-odd");
    const std::optional<RenderShape> mesh = tessellate_shape({records, {}, 3, non_zero}, swf::Matrix{});
    ASSERT_TRUE(mesh);
    const RenderedFrame f = draw(*mesh, 100, 100);
    // The expected colour is the rule itself: black at the centre only for non-zero.
    EXPECT_EQ(black(f, 50, 50), non_zero);
    EXPECT_TRUE(black(f, 50, 20));  // inside the top point
    EXPECT_FALSE(black(f, 5, 5));
    test::save_frame_if_failed(f, non_zero ? "star-nonzero" : "star-evenodd");
  }
}

TEST(Tessellator, CircleOfEightCurvesFillsItsRadius) {
  // Radius 40 px around a pixel centre, (100.5, 100.5), so that the pixels sampled at 38 and 42 px
  // have their centres well inside and well outside the boundary.
  const auto records = test::circle_records(2010, 2010, 800);
  const std::optional<RenderShape> mesh = tessellate_shape({records, {}, 4, false}, swf::Matrix{});
  ASSERT_TRUE(mesh);
  const RenderedFrame f = draw(*mesh, 200, 200);
  // Samples the four diagonals, 45, 135, 225 and 315 degrees, one in each quadrant.
  for (int k = 0; k < 4; ++k) {
    const double angle = std::numbers::pi / 4 + k * std::numbers::pi / 2;
    const auto at = [&](double r) {
      return Vec2{float(100.5 + r * std::cos(angle)), float(100.5 + r * std::sin(angle))};
    };
    SCOPED_TRACE(testing::Message() << "diagonal " << k);
    // Exactly one covering triangle means no gap and no overlap at that point; the pixel checks
    // below could not show an overlap, since black over black looks the same.
    EXPECT_EQ(cover_count(*mesh, at(38)), 1);
    EXPECT_EQ(cover_count(*mesh, at(42)), 0);
    // Truncation picks the pixel holding the point: at 45 degrees and 38 px the coordinate is
    // about 127.4, so pixel 127.
    EXPECT_TRUE(black(f, std::uint32_t(at(38).x), std::uint32_t(at(38).y)));
    EXPECT_FALSE(black(f, std::uint32_t(at(42).x), std::uint32_t(at(42).y)));
  }
  test::save_frame_if_failed(f, "circle");
}

// Vertices take their colour from the first fill alone, whereas shape_fill_color passes over fills
// that yield no colour. The last row shows the difference: grey vertices, but green from the third
// fill. A gradient gives the mean of its records, alpha included, so red and blue make (0.5, 0,
// 0.5, 1).
TEST(Tessellator, VertexColourComesFromTheFirstFillStyle) {
  struct Row {
    const char* name;
    std::vector<swf::FillStyle> fills;
    Color vertex;
    Color fill;  // shape_fill_color
  };
  const Color red{1, 0, 0, 1};
  const Color green{0, 1, 0, 1};
  const Row rows[] = {
      {"solid red", {solid(255, 0, 0)}, red, red},
      {"bitmap fill", {bitmap_fill()}, kGrey, kGrey},
      {"linear gradient red to blue",
       {gradient({{255, 0, 0, 255}, {0, 0, 255, 255}})},
       {0.5f, 0, 0.5f, 1},
       {0.5f, 0, 0.5f, 1}},
      {"focal gradient",
       {gradient({{0, 0, 0, 0}, {255, 255, 255, 255}}, swf::FillType::FocalGradient)},
       {0.5f, 0.5f, 0.5f, 0.5f},
       {0.5f, 0.5f, 0.5f, 0.5f}},
      {"no fill styles (an outline only)", {}, kGrey, kGrey},
      {"bitmap, gradient without records, solid green", {bitmap_fill(), gradient({}), solid(0, 255, 0)}, kGrey, green},
  };
  const auto records = test::square_records(0, 0, 200);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ShapeView shape{records, row.fills, 9, false};
    const std::optional<RenderShape> mesh = tessellate_shape(shape, swf::Matrix{});
    ASSERT_TRUE(mesh);
    for (const Vertex& v : mesh->vertices) EXPECT_EQ(v.color, row.vertex);
    EXPECT_EQ(shape_fill_color(shape), row.fill);
  }
}

// A vertex limit of 0 makes each attempt fail, whatever its tolerance, which reaches the fallback
// without needing a broken outline.
TEST(Tessellator, EveryAttemptFailingWarnsOnceAndFallsBackToTheBox) {
  const auto records = test::circle_records(2000, 2000, 800);
  const std::vector<swf::FillStyle> red = {solid(255, 0, 0)};
  log::Capture capture;
  const std::optional<RenderShape> mesh =
      tessellate_shape({records, red, 42, false}, swf::Matrix{}, /*max_vertices=*/0);
  ASSERT_TRUE(mesh);
  // One warning for the whole shape, however many tolerances were tried.
  EXPECT_EQ(capture.count(log::Level::Warn, kWarn), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "[Tessellator] Shape id=42 "), 1u);
  // The box of the anchors and control points, the circle's own box here.
  ASSERT_EQ(mesh->vertices.size(), 4u);
  // Centre 2000 twips is 100 px and radius 800 is 40 px, so the box runs from 60 to 140. Vertex 0
  // is its top-left corner and vertex 2 the bottom-right.
  EXPECT_EQ(mesh->vertices[0].position, (Vec2{60, 60}));
  EXPECT_EQ(mesh->vertices[2].position, (Vec2{140, 140}));
  EXPECT_EQ(mesh->vertices[0].color, (Color{1, 0, 0, 1}));

  // The same outline under the default limit logs nothing, so the warning above came from the
  // limit and not from the records.
  log::Capture second;
  EXPECT_TRUE(tessellate_shape({records, {}, 42, false}, swf::Matrix{}));
  EXPECT_TRUE(second.records().empty());
}

// The stated size is used when it agrees with the byte count. Otherwise the side is the square
// root of the texel count: 100 bytes are 25 texels, so 5 × 5, and 8 bytes are 2 texels, rounded up
// to 2 × 2. A zero width or less than one whole texel gives no mesh.
TEST(BitmapQuad, SizesAndCorners) {
  struct Row {
    const char* name;
    std::size_t bytes;
    std::uint32_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> texture;
  };
  // In the last row 65536 × 65536 is 2^32, which is 0 in 32 bits; the 36 bytes hold 9 texels,
  // hence 3 × 3.
  const Row rows[] = {
      {"as stated", 4 * 2 * 4, 4, 2, std::pair{4u, 2u}},
      {"100 bytes for 10 x 10: a 5 x 5 square", 100, 10, 10, std::pair{5u, 5u}},
      {"width 0", 100, 0, 10, std::nullopt},
      {"no bytes", 0, 4, 2, std::nullopt},
      {"fewer than 4 bytes", 3, 4, 2, std::nullopt},
      {"8 bytes for 2 x 2: a 2 x 2 square, short", 8, 2, 2, std::pair{2u, 2u}},
      {"product wraps to 0: a square from the bytes", 36, 65536, 65536, std::pair{3u, 3u}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> rgba(row.bytes, 0x7F);
    const std::optional<RenderShape> mesh = bitmap_quad(rgba, row.w, row.h, swf::Matrix{});
    ASSERT_EQ(mesh.has_value(), row.texture.has_value());
    if (!mesh) continue;
    const auto [tw, th] = *row.texture;
    ASSERT_TRUE(mesh->texture);
    EXPECT_EQ(mesh->texture->width, tw);
    EXPECT_EQ(mesh->texture->height, th);
    // The bytes pass through unpadded, so the texture can hold fewer than width × height × 4 of
    // them, as in the 2 × 2 row with 8 bytes.
    EXPECT_TRUE(std::ranges::equal(mesh->texture->rgba(), rgba));
    const float fw = static_cast<float>(tw);
    const float fh = static_cast<float>(th);
    // One texel covers one pixel, and it is the corrected size, not the stated one, that sets the
    // corners.
    EXPECT_EQ(positions(*mesh), (std::vector<Vec2>{{0, 0}, {fw, 0}, {fw, fh}, {0, fh}}));
    EXPECT_EQ(mesh->vertices[2].uv, (Vec2{1, 1}));
    EXPECT_EQ(mesh->vertices[3].uv, (Vec2{0, 1}));
    EXPECT_EQ(mesh->vertices[0].color, kWhite);
    EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  }
}

TEST(BitmapQuad, DrawsOnePixelPerTexelUnderTheIdentity) {
  // A 4 × 4 picture placed at (10, 5) px, texel (col, row) = (16·col, 16·row, 200, 255). Pixels
  // near the quad's diagonal are drawn by both triangles, so only the corners away from it are
  // checked.
  std::vector<std::uint8_t> rgba;
  // Rows are the outer loop, so texel (col, row) starts at byte 4 × (4 × row + col). Different red
  // and green steps make swapped axes or a flipped picture show up.
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col)
      rgba.insert(rgba.end(), {std::uint8_t(16 * col), std::uint8_t(16 * row), 200, 255});
  }
  swf::Matrix m;
  // 200 and 100 twips are the 10 and 5 px of the placement.
  m.tx = 200;
  m.ty = 100;
  const std::optional<RenderShape> mesh = bitmap_quad(rgba, 4, 4, m);
  ASSERT_TRUE(mesh);
  CpuRenderer renderer(20, 20);
  const RenderedFrame f = renderer.render(0, {&*mesh, 1});
  // Pixel (13, 5) is texel (3, 0), so red is 16 × 3 = 48 and green 0. Exact equality also shows
  // that the white vertices do not tint the texture and that neighbouring texels are not blended
  // in.
  EXPECT_EQ(test::pixel_at(f, 13, 5), (test::Pixel{48, 0, 200, 255}));
  EXPECT_EQ(test::pixel_at(f, 12, 5), (test::Pixel{32, 0, 200, 255}));
  EXPECT_EQ(test::pixel_at(f, 10, 8), (test::Pixel{0, 48, 200, 255}));
  EXPECT_EQ(test::pixel_at(f, 10, 7), (test::Pixel{0, 32, 200, 255}));
  // One pixel left of the quad, and below it one pixel above: both keep the background word 0, so
  // the quad does not spill over its left or top edge.
  EXPECT_EQ(test::pixel_at(f, 9, 5), (test::Pixel{0, 0, 0, 0}));
  EXPECT_EQ(test::pixel_at(f, 10, 4), (test::Pixel{0, 0, 0, 0}));
  test::save_frame_if_failed(f, "bitmap");
}

}  // namespace
}  // namespace kestrel
