// The reader's bounds on what one tag or one movie may hold: shape records per shape and text
// glyph entries per movie. A tag beyond them is kept as unknown with a warning, as a damaged tag.

#include "support/swf_bit_writer.h"
#include "support/swf_builder.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

// A DefineText of `records` records of 255 one-bit glyph entries each.
swf::Bytes define_text_body(std::uint16_t id, int records) {
  BitWriter w;
  w.u16(id);
  w.u8(0x00);  // an empty RECT
  w.u8(0x00);  // an identity MATRIX
  w.u8(1);     // GlyphBits
  w.u8(1);     // AdvanceBits
  for (int r = 0; r < records; ++r) {
    w.u8(0x80);
    w.u8(255);
    for (int g = 0; g < 255; ++g) w.ubits(static_cast<std::uint32_t>(g & 1), 2);
    w.align();
  }
  w.u8(0);
  return std::move(w.bytes());
}

swf::DefineShape shape_of(std::size_t records) {
  swf::DefineShape s = rect_shape(1, {0, 100, 0, 100}, {1, 2, 3, 255});
  s.shape.records.resize(1);  // the style change that starts the outline
  for (std::size_t i = 1; i < records; ++i) {
    s.shape.records.emplace_back(swf::StraightEdge{i % 2 == 0 ? 1 : 0, i % 2 == 0 ? 0 : 1});
  }
  return s;
}

TEST(TagBounds, ShapesOfMoreRecordsThanTheBoundAreKeptAsUnknown) {
  for (const std::size_t records : {swf::kMaxShapeEdges, swf::kMaxShapeEdges + 1}) {
    SCOPED_TRACE(records);
    const auto parsed = swf::parse_tags(SwfBuilder().add(shape_of(records)).body(), 10);
    ASSERT_EQ(parsed.tags.size(), 1u);
    const bool kept = std::holds_alternative<swf::DefineShape>(parsed.tags[0].variant());
    EXPECT_EQ(kept, records <= swf::kMaxShapeEdges);
    EXPECT_EQ(parsed.warnings.size(), kept ? 0u : 1u);
    if (!kept) {
      EXPECT_NE(parsed.warnings[0].find("more than 1048576 records"), std::string::npos) << parsed.warnings[0];
    }
  }
}

TEST(TagBounds, TextsBeyondTheMoviesGlyphBoundAreKeptAsUnknown) {
  // Each text holds 1.53 million entries: two fit the bound of four million, the third does not;
  // a small text after it still fits, and a sprite's texts count against the same bound.
  const int kRecords = 6000;
  const swf::Bytes big = define_text_body(1, kRecords);
  SwfBuilder sprite_body;
  sprite_body.add_raw(11, define_text_body(5, 1)).show_frame();
  swf::Bytes sprite{6, 0, 1, 0};  // id 6, one frame
  sprite.insert(sprite.end(), sprite_body.body().begin(), sprite_body.body().end());
  const auto parsed = swf::parse_tags(SwfBuilder()
                                          .add_raw(11, big, true)
                                          .add_raw(11, define_text_body(2, kRecords), true)
                                          .add_raw(11, define_text_body(3, kRecords), true)
                                          .add_raw(11, define_text_body(4, 1))
                                          .add_raw(39, sprite)
                                          .body(),
                                      10);
  ASSERT_EQ(parsed.tags.size(), 5u);
  const bool expected[] = {true, true, false, true};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::holds_alternative<swf::DefineText>(parsed.tags[i].variant()), expected[i]);
  }
  const auto inner = std::get<swf::DefineSprite>(parsed.tags[4].variant());
  EXPECT_TRUE(std::holds_alternative<swf::DefineText>(inner.tags[0].variant()));
  ASSERT_EQ(parsed.warnings.size(), 1u);
  EXPECT_NE(parsed.warnings[0].find("more than 4000000 glyph entries"), std::string::npos) << parsed.warnings[0];
}

}  // namespace
}  // namespace kestrel::test
