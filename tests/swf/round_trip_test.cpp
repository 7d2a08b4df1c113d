// Every tag the reader knows, written by the SwfBuilder and read back: the reader must give
// the same record, in every container.

#include "support/swf_builder.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace kestrel::swf;

// Builds sample tags with nearly every field set, writes each through SwfBuilder in three
// containers and demands that the reader return an equal record without a warning. The helper
// functions make the larger records, cases() collects them with a label for failure messages, and
// the first test runs through that list. Because the comparison is exact, a sample may hold only
// what its tag code can store: a colour saved without alpha must have alpha 255, and a field the
// format leaves out must keep the value the reader gives it. A second test checks the file header
// in the same way.
struct Case {
  const char* name;
  Tag tag;
};

// Outline with one style change, two straight edges and one curve. For size 100 the pen goes from
// (0, -100) to (100, -100), curves to (100, 0) and ends at (0, 0). The style change must stay
// first, since morph() edits records[0].
Shape glyph(int size) {
  Shape s;
  StyleChange sc;
  sc.move_to = Point{0, -size};
  sc.fill_style1 = 1;
  s.records.emplace_back(sc);
  s.records.emplace_back(StraightEdge{size, 0});
  s.records.emplace_back(CurvedEdge{10, size / 2, -10, size / 2});
  s.records.emplace_back(StraightEdge{-size, 0});
  return s;
}

FillStyle solid(Rgba c) {
  FillStyle f;
  f.color = c;
  return f;
}

FillStyle gradient_fill(FillType type) {
  FillStyle f;
  f.type = type;
  // Scales are 16.16 fixed point, so 32768 is 0.5; the two skew terms and the negative offset
  // exercise signed fields.
  f.matrix = Matrix{32768, 100, -100, 32768, 200, -300};
  f.gradient.spread_mode = 1;
  f.gradient.interpolation_mode = 1;
  f.gradient.records = {{0, {255, 0, 0, 128}}, {255, {0, 0, 255, 255}}};
  // Only a focal gradient stores a focal point, so the other types must keep the default to
  // compare equal. In 8.8 fixed point -128 is -0.5.
  if (type == FillType::FocalGradient) f.gradient.focal_point = -128;
  return f;
}

// Covers the fill and line variants of DefineShape4 in one shape, then swaps the style lists
// halfway through the records.
DefineShape shape4() {
  DefineShape s;
  s.code = 83;
  s.version = 4;
  s.id = 7;
  s.bounds = {-100, 2000, -50, 1000};
  s.edge_bounds = {-90, 1990, -40, 990};
  s.uses_fill_winding_rule = true;
  s.uses_scaling_strokes = true;
  FillStyle bitmap;
  bitmap.type = FillType::ClippedBitmap;
  bitmap.bitmap_id = 3;
  bitmap.matrix = Matrix{20 * 65536, 0, 0, 20 * 65536, 0, 0};
  s.shape.styles.fill_styles = {solid({1, 2, 3, 4}), gradient_fill(FillType::LinearGradient),
                                gradient_fill(FillType::RadialGradient), gradient_fill(FillType::FocalGradient),
                                bitmap};
  LineStyle plain;
  plain.is_line_style2 = true;
  plain.width = 40;
  plain.color = {9, 8, 7, 6};
  plain.join = 2;
  // The miter limit is stored only for join 2, so these two settings belong together; 3 * 256 is
  // 3.0 in 8.8 fixed point.
  plain.miter_limit = 3 * 256;
  plain.start_cap = 1;
  plain.end_cap = 2;
  plain.no_close = true;
  LineStyle filled;
  filled.is_line_style2 = true;
  filled.width = 20;
  // A line with a fill stores that fill in place of a colour, so the colour is left at its default
  // here.
  filled.has_fill = true;
  filled.pixel_hinting = true;
  filled.fill = gradient_fill(FillType::LinearGradient);
  s.shape.styles.line_styles = {plain, filled};
  StyleChange first;
  first.move_to = Point{-100, -50};
  // Style indexes count from one: 2 picks the linear gradient, 5 the bitmap, and line style 1 is
  // the plain one.
  first.fill_style0 = 2;
  first.fill_style1 = 5;
  first.line_style = 1;
  s.shape.records.emplace_back(first);
  // Horizontal, vertical and diagonal edges are encoded differently, so one of each is used.
  // Together with the curve the steps sum to zero: 2100 - 300 - 800 - 1000 in x and 1050 - 200 +
  // 100 - 950 in y.
  s.shape.records.emplace_back(StraightEdge{2100, 0});
  s.shape.records.emplace_back(StraightEdge{0, 1050});
  s.shape.records.emplace_back(StraightEdge{-300, -200});
  s.shape.records.emplace_back(CurvedEdge{-800, 100, -1000, -950});
  StyleChange restyle;
  // New styles replace the earlier lists, so fill style 1 below means this grey and no longer the
  // first solid fill.
  restyle.new_styles = ShapeStyles{{solid({5, 5, 5, 255})}, {}};
  restyle.fill_style0 = 1;
  restyle.move_to = Point{0, 0};
  s.shape.records.emplace_back(restyle);
  s.shape.records.emplace_back(StraightEdge{0, -10});
  return s;
}

// Changes the rectangle from rect_shape into a version 1 shape. DefineShape stores colours without
// alpha, so both the fill and the line have to be opaque.
DefineShape shape1() {
  DefineShape s = rect_shape(2, {0, 400, 0, 300}, {10, 20, 30, 255});
  s.code = 2;
  s.version = 1;
  LineStyle l;
  l.width = 20;
  l.color = {1, 1, 1, 255};
  s.shape.styles.line_styles.push_back(l);
  return s;
}

// Gives DefineMorphShape for version 1 and DefineMorphShape2 for version 2. Edge bounds, the
// stroke flag and the extended line styles exist only in the second, so they are set only there.
DefineMorphShape morph(int version) {
  DefineMorphShape m;
  m.code = version == 2 ? 84 : 46;
  m.version = static_cast<std::uint8_t>(version);
  m.id = 9;
  m.start_bounds = {0, 100, 0, 100};
  m.end_bounds = {0, 200, 0, 200};
  if (version == 2) {
    m.start_edge_bounds = {1, 99, 1, 99};
    m.end_edge_bounds = {1, 199, 1, 199};
    m.uses_non_scaling_strokes = true;
  }
  MorphFillStyle solid;
  solid.start_color = {255, 0, 0, 255};
  solid.end_color = {0, 255, 0, 128};
  MorphFillStyle grad;
  grad.type = FillType::RadialGradient;
  grad.start_matrix = Matrix{65536, 0, 0, 65536, 10, 10};
  grad.gradient = {{{0, {1, 2, 3, 4}}, {10, {5, 6, 7, 8}}}, {{255, {9, 9, 9, 9}}, {200, {0, 0, 0, 0}}}};
  MorphFillStyle bitmap;
  bitmap.type = FillType::RepeatingBitmap;
  bitmap.bitmap_id = 4;
  m.fill_styles = {solid, grad, bitmap};
  MorphLineStyle line;
  line.start_width = 20;
  line.end_width = 60;
  line.start_color = {1, 2, 3, 4};
  line.end_color = {4, 3, 2, 1};
  if (version == 2) {
    line.is_line_style2 = true;
    line.join = 1;
    MorphLineStyle filled = line;
    filled.has_fill = true;
    // The copy brings the colours of the plain line along, but a filled line stores none, so they
    // are put back to opaque black, which is what must be read back.
    filled.start_color = filled.end_color = {0, 0, 0, 255};
    filled.fill = solid;
    m.line_styles = {line, filled};
  } else {
    m.line_styles = {line};
  }
  m.start_edges = glyph(100);
  // The start edges carry the style choices of both outlines.
  std::get<StyleChange>(m.start_edges.records[0]).line_style = 1;
  m.end_edges = glyph(200);
  // End edges hold geometry only, so the fill choice that glyph() sets is removed and just the
  // move remains. Both outlines have the same number of edges, as a morph needs to pair them.
  std::get<StyleChange>(m.end_edges.records[0]).fill_style1.reset();
  return m;
}

PlaceObject place3() {
  PlaceObject p;
  p.code = 70;
  p.version = 3;
  p.move = true;
  p.depth = 12;
  p.character_id = 5;
  p.matrix = Matrix{-65536, 11014, 0, -65536, 14, -11};
  p.color_transform = CxForm{128, 256, 300, 200, -255, 0, 10, 255};
  p.ratio = 0;
  // The explicit length keeps all five bytes; 0xFF is not valid UTF-8, so the name must come back
  // byte for byte.
  p.name = std::string("inst\xff", 5);
  p.clip_depth = 40;
  p.class_name = "pkg.Thing";
  // Filters are stored without a length, so the reader works out each size from the id and the
  // payload. Leading count bytes must therefore agree with the buffer: 2 colours give 1 + 5 * 2 +
  // 19 = 30 bytes, and a 2 by 3 matrix gives 2 + 8 + 4 * 6 + 5 = 39.
  p.filters = {Filter{1, Bytes(9, 0x11)},
               Filter{4,
                      [] {
                        Bytes b(1 + 5 * 2 + 19, 0x22);
                        b[0] = 2;
                        return b;
                      }()},
               Filter{5, [] {
                        Bytes b(2 + 8 + 4 * 6 + 5, 0x33);
                        b[0] = 2;
                        b[1] = 3;
                        return b;
                      }()}};
  p.blend_mode = 3;
  p.bitmap_cache = 1;
  p.visible = 1;
  p.background_color = Rgba{1, 2, 3, 4};
  p.clip_actions = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  return p;
}

DefineFont2 font(int version, bool wide_offsets) {
  DefineFont2 f;
  f.code = version == 3 ? 75 : 48;
  f.version = static_cast<std::uint8_t>(version);
  f.id = 21;
  f.has_layout = true;
  f.wide_offsets = wide_offsets;
  // Needed because 0x263A does not fit in a one-byte character code.
  f.wide_codes = true;
  f.bold = true;
  f.language = 1;
  f.name = "Serif";
  // Glyphs, codes, advances and bounds are parallel lists, so all four need three entries. The
  // middle one is a space with an empty outline and empty bounds.
  f.glyphs = {glyph(500), Shape{}, glyph(800)};
  f.codes = {65, 32, 0x263A};
  FontLayout l;
  l.ascent = 900;
  l.descent = 200;
  l.leading = -20;
  l.advances = {600, 250, -1};
  l.bounds = {{0, 500, -500, 0}, {}, {0, 800, -800, 0}};
  l.kerning = {{65, 0x263A, -120}, {32, 65, 7}};
  f.layout = l;
  return f;
}

DefineText text(int version) {
  DefineText t;
  t.code = version == 2 ? 33 : 11;
  t.version = static_cast<std::uint8_t>(version);
  t.id = 30;
  t.bounds = {10, 3710, 78, 655};
  t.matrix = Matrix{65536, 0, 0, 65536, 100, 200};
  // The widest glyph index, 3, needs 2 bits, and the widest advance, 433, needs 9 bits plus a
  // sign, hence 10. Changing an entry may mean changing these two.
  t.glyph_bits = 2;  // the widths the writer picks for the entries below
  t.advance_bits = 10;
  TextRecord a;
  a.font_id = 21;
  // DefineText stores no alpha, so only version 2 may use a translucent colour.
  a.color = Rgba{0, 0, 255, static_cast<std::uint8_t>(version == 2 ? 128 : 255)};
  a.x_offset = -5;
  a.y_offset = 540;
  a.height = 600;
  a.glyphs = {{3, 433}, {0, -20}, {2, 167}};
  // The second record sets no font or colour, which tests that absent fields are read back as
  // absent.
  TextRecord b;
  b.y_offset = 1200;
  b.glyphs = {{1, 300}};
  t.records = {a, b};
  return t;
}

DefineEditText edit_text() {
  DefineEditText e;
  e.id = 31;
  e.bounds = {-40, 2000, -40, 400};
  // The has_ flags decide which optional fields are in the tag, so each must agree with the values
  // set below.
  e.has_text = e.word_wrap = e.multiline = e.read_only = e.has_text_color = e.has_max_length = e.has_font = true;
  e.has_layout = e.border = e.html = e.use_outlines = e.auto_size = true;
  e.font_id = 21;
  e.font_height = 240;
  e.color = {10, 20, 30, 40};
  e.max_length = 80;
  e.align = 2;
  e.left_margin = 1;
  e.right_margin = 2;
  e.indent = 3;
  e.leading = -4;
  e.variable_name = "field";
  e.initial_text = "<p>Hello</p>";
  return e;
}

DefineButton button(int version) {
  DefineButton b;
  b.code = version == 2 ? 34 : 7;
  b.version = static_cast<std::uint8_t>(version);
  b.id = 40;
  ButtonRecord up;
  up.state_up = up.state_over = true;
  up.character_id = 2;
  up.depth = 1;
  up.matrix = Matrix{65536, 0, 0, 65536, 100, 0};
  ButtonRecord hit;
  hit.state_hit_test = true;
  hit.state_down = true;
  hit.character_id = 3;
  hit.depth = 2;
  // Version 1 button records end after the matrix, so the colour transform, filters and blend mode
  // are added only for version 2. The payloads of 23 and 80 bytes are the fixed sizes of filters 0
  // and 6.
  if (version == 2) {
    b.track_as_menu = true;
    up.color_transform = CxForm{256, 256, 256, 128, 0, 0, 0, 0};
    up.has_filter_list = true;
    up.filters = {Filter{0, Bytes(23, 1)}, Filter{6, Bytes(80, 2)}};
    up.has_blend_mode = true;
    up.blend_mode = 2;
  }
  b.records = {up, hit};
  b.actions = version == 2 ? Bytes{0, 0, 0x08, 0, 0x07, 0} : Bytes{0x06, 0};
  return b;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"DefineShape", shape1()});
  c.push_back({"DefineShape4", shape4()});
  // These two codes reuse the version 1 shape; its opaque colours fit DefineShape2, which has no
  // alpha, as well as DefineShape3, which has.
  for (auto [code, version] : {std::pair{22, 2}, {32, 3}}) {
    DefineShape s = shape1();
    s.code = static_cast<std::uint16_t>(code);
    s.version = static_cast<std::uint8_t>(version);
    c.push_back({version == 2 ? "DefineShape2" : "DefineShape3", s});
  }
  c.push_back({"DefineMorphShape", morph(1)});
  c.push_back({"DefineMorphShape2", morph(2)});
  PlaceObject p1;
  p1.character_id = 5;
  p1.depth = 3;
  p1.matrix = Matrix{65536, 0, 0, 65536, -20, 40};
  // This tag stores no alpha terms, so they hold the neutral values, 256 to multiply and 0 to add.
  p1.color_transform = CxForm{256, 256, 256, 256, 175, 65, -15, 0};
  c.push_back({"PlaceObject", p1});
  PlaceObject p2 = place(5, 2, Matrix{131072, 0, 0, 65536, 1, 2});
  p2.name = "clip";
  p2.ratio = 65535;
  c.push_back({"PlaceObject2", p2});
  c.push_back({"PlaceObject3", place3()});
  c.push_back({"RemoveObject", RemoveObject{5, 1, 7, 3}});
  // RemoveObject2 names a depth only, so its character id is empty.
  c.push_back({"RemoveObject2", RemoveObject{28, 2, std::nullopt, 3}});
  c.push_back({"SetBackgroundColor", SetBackgroundColor{9, {1, 2, 3, 255}}});
  c.push_back({"FrameLabel", FrameLabel{43, "intro", true}});
  // The image payloads here are only fragments of images; the tags must give them back as plain
  // bytes.
  c.push_back({"DefineBits", DefineBits{6, 1, 3, 0, {0xFF, 0xD8, 0xFF, 0xD9}, {}}});
  c.push_back({"DefineBitsJPEG2", DefineBits{21, 2, 3, 0, {0x89, 'P', 'N', 'G'}, {}}});
  c.push_back({"DefineBitsJPEG3", DefineBits{35, 3, 3, 0, {0xFF, 0xD8, 0xFF, 0xD9}, {0x78, 0x9C, 1}}});
  c.push_back({"DefineBitsJPEG4", DefineBits{90, 4, 3, 0x0180, {0xFF, 0xD8}, {0x78}}});
  c.push_back({"DefineBitsLossless", DefineBitsLossless{20, 1, 4, 3, 3, 2, 1, {0x78, 0x9C}}});
  c.push_back({"DefineBitsLossless2", DefineBitsLossless{36, 2, 4, 5, 300, 200, 0, {0x78, 0x9C, 0, 0}}});
  c.push_back({"JPEGTables", RawTag{8, {0xFF, 0xD8, 0xFF, 0xD9}}});
  DefineFont f1;
  f1.id = 20;
  f1.glyphs = {glyph(100), glyph(200)};
  c.push_back({"DefineFont", f1});
  c.push_back({"DefineFont2", font(2, false)});
  c.push_back({"DefineFont3", font(3, true)});
  c.push_back({"DefineFont4", DefineFont4{91, 22, true, true, false, "CFF Font", {1, 2, 3}}});
  c.push_back({"DefineText", text(1)});
  c.push_back({"DefineText2", text(2)});
  c.push_back({"DefineEditText", edit_text()});
  c.push_back({"DefineButton", button(1)});
  c.push_back({"DefineButton2", button(2)});
  c.push_back({"DefineVideoStream", DefineVideoStream{60, 50, 100, 320, 240, 2, true, 3}});
  c.push_back({"VideoFrame", VideoFrame{61, 50, 7, {1, 2, 3, 4, 5}}});
  c.push_back({"DefineSound", DefineSound{14, 60, 2, 3, 1, 1, 44100, {0xFF, 0xFB}}});
  SoundStreamHead head{18, 1, 2, 1, 1, 2, 3, 1, 0, 1152, std::int16_t{-8}};
  c.push_back({"SoundStreamHead", head});
  head.code = 45;
  head.version = 2;
  head.stream_format = 3;
  // The latency seek field exists only for stream format 2, so it is cleared once the format
  // becomes 3.
  head.latency_seek.reset();
  c.push_back({"SoundStreamHead2", head});
  c.push_back({"SoundStreamBlock", SoundStreamBlock{19, {9, 8, 7}}});
  c.push_back({"StartSound", StartSound{15, 1, 60, "", {0x20}}});
  c.push_back({"StartSound2", StartSound{89, 2, 0, "snd.Chime", {0x10}}});
  c.push_back({"DoAction", DoAction{12, {0x06, 0x07, 0x00}}});
  c.push_back({"DoInitAction", DoInitAction{59, 8, {0x07, 0x00}}});
  c.push_back({"DoABC", DoAbc{82, 1u, "frame1", {0x10, 0x00, 0x2E, 0x00}}});
  // Code 72 holds bare bytecode without flags or a name, so those stay empty.
  c.push_back({"DoABCDefine", DoAbc{72, std::nullopt, "", {0x10, 0x00, 0x2E, 0x00}}});
  c.push_back({"ExportAssets", ExportAssets{56, {{1, "a"}, {2, "b"}}}});
  c.push_back({"SymbolClass", SymbolClass{76, {{0, "Main"}}}});
  c.push_back({"FileAttributes", FileAttributes{69, 0x19}});
  c.push_back({"Metadata", Metadata{77, "<rdf/>"}});
  // Codes that must come back as RawTag with the payload untouched. They share one label, and the
  // test's trace adds the code to tell them apart.
  for (std::uint16_t code : {13, 62, 88, 73, 74, 23, 17, 57, 71, 24, 58, 64, 65, 66, 41, 63, 86, 87, 78, 93})
    c.push_back({"raw", RawTag{code, {1, 2, 3}}});
  c.push_back({"unknown code 3", UnknownTag{3, {1, 0}}});
  c.push_back({"unknown code 777", UnknownTag{777, {}}});
  DefineSprite sprite;
  sprite.id = 99;
  sprite.frame_count = 2;
  // The closing End is part of the list because the reader keeps it as a tag, in sprites as at the
  // top level.
  sprite.tags = {Tag(place(2, 1)), Tag(ShowFrame{}), Tag(RemoveObject{28, 2, std::nullopt, 1}), Tag(ShowFrame{}),
                 Tag(End{})};
  c.push_back({"DefineSprite", sprite});
  return c;
}

// Puts each sample in a movie of its own, followed by ShowFrame and End, so three tags must come
// back. A wrong length in the first would upset the two behind it.
TEST(SwfRoundTrip, EveryTagReadsBackAsWritten) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " code " + std::to_string(c.tag.code()));
    for (Compression comp : {Compression::None, Compression::Zlib, Compression::Lzma}) {
      SCOPED_TRACE(static_cast<int>(comp));
      auto movie = read_movie(SwfBuilder().add(c.tag).show_frame().end().build(comp));
      ASSERT_TRUE(movie.has_value()) << movie.error();
      for (const auto& w : movie->warnings) ADD_FAILURE() << w;
      ASSERT_EQ(movie->tags.size(), 3u);
      EXPECT_EQ(movie->tags[0].code(), c.tag.code());
      EXPECT_TRUE(movie->tags[0] == c.tag) << "read back differs";
      EXPECT_TRUE(std::holds_alternative<End>(movie->tags[2]));
    }
  }
}

TEST(SwfRoundTrip, HeaderFactsSurviveEveryContainer) {
  SwfBuilder b;
  // The rate is 8.8 fixed point: 0x0C is 12 and 0x80 / 256 is 0.5, giving 12.5. The stage has a
  // negative edge to test signed coordinates.
  b.version(13).stage({20, 11020, -40, 8000}).frame_rate(0x0C80).frame_count(7).show_frame().end();
  for (swf::Bytes file : {b.fws(), b.cws(), b.zws(LzmaEndMarker::With), b.zws(LzmaEndMarker::Without)}) {
    auto d = decompress(file);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_TRUE(d->warnings.empty());
    EXPECT_EQ(d->header.version, 13);
    EXPECT_EQ(d->header.frame_size, (Rect{20, 11020, -40, 8000}));
    EXPECT_EQ(d->header.frame_rate, 0x0C80);
    EXPECT_DOUBLE_EQ(d->header.frames_per_second(), 12.5);
    EXPECT_EQ(d->header.frame_count, 7);
    // The declared length counts the uncompressed file including its first 8 bytes, so it is the
    // same in all four containers.
    EXPECT_EQ(d->header.file_length, 8 + b.uncompressed().size());
    EXPECT_EQ(d->body, b.body());
  }
}

}  // namespace
}  // namespace kestrel::test
