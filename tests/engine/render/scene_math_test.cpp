/*
 * Checks the pure arithmetic that places and colours shapes, by tables of input and expected
 * result. The matrix rows combine a parent with a child placement, the colour rows run one colour
 * through a transform, and the text rows turn a text's bounds into a plain rectangle mesh. Each
 * loop traces the row's name, so a failure says which case broke. Expected values are exact, since
 * rounding, truncation and saturation are part of what is tested.
 */
#include "engine/render/scene_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>

namespace kestrel {
namespace {

// The first four terms are 16.16 fixed point, so 65536 means 1.0; tx and ty are twips, 20 to a
// pixel.
swf::Matrix matrix(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t tx, std::int32_t ty) {
  return {a, b, c, d, tx, ty};
}

swf::CxForm cxform(std::array<std::int16_t, 4> mult, std::array<std::int16_t, 4> add) {
  return {mult[0], mult[1], mult[2], mult[3], add[0], add[1], add[2], add[3]};
}

// The child applies first, then the parent. In "skew terms mix" d is 0.5 × 0.25 + 1 × 1 = 1.125,
// stored as 73728, and ty is 0.5 × 40 + 20 = 40.
TEST(ConcatMatrix, Table) {
  struct Row {
    const char* name;
    swf::Matrix parent, child, want;
  };
  // In the truncation row 1 × 98304 / 65536 is 1.5 and gives 1, while the negative product gives
  // -1; an arithmetic right shift would give -2.
  const Row rows[] = {
      {"translated parent, scaled child", matrix(65536, 0, 0, 65536, 100, 0), matrix(131072, 0, 0, 131072, 0, 0),
       matrix(131072, 0, 0, 131072, 100, 0)},
      {"scaled parent scales the child's translation", matrix(131072, 0, 0, 131072, 100, 0),
       matrix(65536, 0, 0, 65536, 50, 0), matrix(131072, 0, 0, 131072, 200, 0)},
      {"quarter turns compose to a half turn", matrix(0, 65536, -65536, 0, 0, 0), matrix(0, 65536, -65536, 0, 20, 0),
       matrix(-65536, 0, 0, -65536, 0, 20)},
      {"skew terms mix", matrix(65536, 32768, 0, 65536, 0, 0), matrix(65536, 0, 16384, 65536, 40, 20),
       matrix(65536, 32768, 16384, 73728, 40, 40)},
      {"results truncate toward zero", matrix(1, 0, 0, 1, 0, 0), matrix(98304, 0, 0, -98304, 0, 0),
       matrix(1, 0, 0, -1, 0, 0)},
      {"results saturate at the i32 range", matrix(INT32_MAX, 0, 0, INT32_MIN, INT32_MAX, INT32_MIN),
       matrix(INT32_MAX, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX),
       matrix(INT32_MAX, 0, 0, INT32_MIN, INT32_MAX, INT32_MIN)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(concat_matrix(row.parent, row.child), row.want);
  }
}

// A non-identity transform works on bytes: 0.5 becomes 128, and full alpha times 128 / 256 is
// 127.5, floored to 127. The identity must skip that step, or 0.3 would come back as 77 / 255.
TEST(ApplyColorTransform, Table) {
  struct Row {
    const char* name;
    Color in;
    swf::CxForm t;
    Color want;
  };
  const swf::CxForm identity{};
  const Row rows[] = {
      {"identity keeps the colour bit for bit", {0.3f, 0.3f, 0.3f, 1.0f}, identity, {0.3f, 0.3f, 0.3f, 1.0f}},
      {"0.5 quantises to 128 before the red adder",
       {0.5f, 0, 0, 1},
       cxform({256, 256, 256, 256}, {1, 0, 0, 0}),
       {129 / 255.0f, 0, 0, 1}},
      {"alpha 0 stays transparent, quantised, adders ignored",
       {0.3f, 0.6f, 0.2f, 0},
       cxform({256, 256, 256, 256}, {0, 0, 0, 255}),
       {77 / 255.0f, 153 / 255.0f, 51 / 255.0f, 0}},
      {"a negative red multiplier gives red 0",
       {0.9f, 0.5f, 0.5f, 0.5f},
       cxform({-256, 256, 256, 256}, {0, 0, 0, 0}),
       {0, 128 / 255.0f, 128 / 255.0f, 128 / 255.0f}},
      {"half alpha floors", {1, 1, 1, 1}, cxform({256, 256, 256, 128}, {0, 0, 0, 0}), {1, 1, 1, 127 / 255.0f}},
      {"adders saturate in 16 bits then limit to a byte",
       {1, 0, 1, 1},
       cxform({256, 256, 256, 256}, {32767, -32768, -255, 0}),
       {1, 0, 0, 1}},
      {"channels out of range and NaN quantise into 0..255",
       {2, -1, NAN, 1},
       cxform({256, 256, 256, 256}, {0, 10, 0, 0}),
       {1, 10 / 255.0f, 0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Color got = apply_color_transform(row.in, row.t);
    using Bits = std::array<std::uint32_t, 4>;
    // Comparing bit patterns lets no rounding difference through and tells 0 from -0, which float
    // equality would not.
    EXPECT_EQ(std::bit_cast<Bits>(got), std::bit_cast<Bits>(row.want));
  }
}

TEST(TextRectFallback, Table) {
  struct Row {
    const char* name;
    Character::Text::Bounds bounds;
    swf::Matrix m;
    std::optional<std::array<Vec2, 4>> corners;
  };
  // Bounds are x, y, width and height in pixels. In the last row x = 10 maps to 2 × 10 + 200 / 20
  // = 30 and y = 20 to 20 - 100 / 20 = 15.
  const Row rows[] = {
      {"0.4 px wide: nothing", {10, 20, 0.4f, 40}, {}, std::nullopt},
      {"0.4 px tall: nothing", {10, 20, 30, 0.4f}, {}, std::nullopt},
      {"identity", {10, 20, 30, 40}, {}, std::array<Vec2, 4>{{{10, 20}, {40, 20}, {40, 60}, {10, 60}}}},
      {"scaled and moved",
       {10, 20, 30, 40},
       matrix(131072, 0, 0, 65536, 200, -100),
       std::array<Vec2, 4>{{{30, 15}, {90, 15}, {90, 55}, {30, 55}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Character::Text text;
    text.bounds = row.bounds;
    const std::optional<RenderShape> mesh = text_rect_fallback(text, row.m);
    // Has to come before the dereferences below: it ends the test if only one side holds a value,
    // so past the next line both do.
    ASSERT_EQ(mesh.has_value(), row.corners.has_value());
    if (!mesh) continue;
    ASSERT_EQ(mesh->vertices.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(mesh->vertices[i].position, (*row.corners)[i]);
      EXPECT_EQ(mesh->vertices[i].color, kGrey);
      EXPECT_EQ(mesh->vertices[i].uv, (Vec2{0, 0}));
    }
    EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_FALSE(mesh->texture);
  }
}

}  // namespace
}  // namespace kestrel
