/*
 * Checks how the tags of a SWF file become a SwfMovie: its timeline frames, character dictionary,
 * header values, per-frame bitmaps, video verdict and log lines. Small helpers build one tag each,
 * and load() writes a list of them into a compressed file and reads that back through
 * read_movie_document, so the expectations cover the whole way from bytes to movie. The tests then
 * look into the result through character() and frame_shapes(). Messages are written during the
 * read, so a test that checks them has to create its log::Capture before it calls load().
 */
#include "engine/movie/swf_movie.h"

#include "base/log.h"
#include "engine/image/image_codec.h"
#include "support/swf_builder.h"
#include "support/zlib_bytes.h"
#include "swf/tag.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Tags = std::vector<swf::Tag>;

// ---- tags as the reader delivers them ----

swf::Tag show() { return swf::ShowFrame{}; }

// The second version of the tag names only a depth, not a character, which is why the frame
// summary further down prints "char=None" for it.
swf::Tag remove(std::uint16_t depth) {
  swf::RemoveObject r;
  r.code = 28;
  r.version = 2;
  r.depth = depth;
  return r;
}

// The tag stores no alpha in the file, so an opaque 255 is set here and expected again after
// reading.
swf::Tag background(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  swf::SetBackgroundColor t;
  t.color = {r, g, b, 255};
  return t;
}

// Version 4 is used because that is the tag that carries the winding flag. The edge count becomes
// the record count, so a test can tell two definitions of one id apart by the size of the record
// list.
swf::Tag shape(std::uint16_t id, std::size_t edges, bool winding = false) {
  swf::DefineShape s;
  s.code = 83;
  s.version = 4;
  s.id = id;
  s.uses_fill_winding_rule = winding;
  s.shape.styles.fill_styles.resize(1);
  for (std::size_t i = 0; i < edges; ++i) s.shape.records.push_back(swf::StraightEdge{20, 0});
  return s;
}

// A DefineBitsJPEG2 holding a PNG of one colour (the JPEG tags accept PNG data).
swf::Tag jpeg2(std::uint16_t id, std::uint8_t shade, std::uint32_t w = 2, std::uint32_t h = 2) {
  swf::DefineBits b;
  b.code = 21;
  b.version = 2;
  b.id = id;
  // Every byte, alpha included, has the value of the shade, so the first byte of the decoded
  // picture is enough to tell which definition it came from. The width is widened before the
  // multiplication so that the product is not computed in 32 bits.
  b.image_data = *image::encode_png(Bytes(std::size_t{w} * h * 4, shade), w, h);
  return b;
}

swf::Tag lossless2(std::uint16_t id) {
  swf::DefineBitsLossless b;
  b.code = 36;
  b.version = 2;
  b.id = id;
  b.format = 5;
  // At 1 × 1 this picture differs in size from those of jpeg2(), which are 2 or 3 pixels wide
  // here, so the width shows which kind of definition ended up in the dictionary.
  b.width = 1;
  b.height = 1;
  b.zlib_data = test::zlib_compress(std::vector<std::uint8_t>{255, 1, 2, 3});
  return b;
}

swf::Tag video_stream(std::uint16_t id) {
  swf::DefineVideoStream v;
  v.id = id;
  // The declared count stays at 100 whatever frames a test adds, so tests can set it against the
  // frame numbers that really occur.
  v.num_frames = 100;
  v.width = 32;
  v.height = 16;
  v.codec_id = 3;
  v.smoothing = true;
  return v;
}

swf::Tag video_frame(std::uint16_t stream, std::uint16_t n) {
  swf::VideoFrame v;
  v.stream_id = stream;
  v.frame_num = n;
  // The bytes need not be a decodable picture: reading a movie keeps them as they are, and the
  // stream test compares them unchanged.
  v.data = {1, 2, 3};
  return v;
}

// Also used for code 3, FreeCharacter, which the reader hands on as an unknown tag. Its data is
// then the character id in two bytes, low byte first.
swf::Tag unknown(std::uint16_t code, Bytes data = {}) { return swf::UnknownTag{code, std::move(data)}; }

// The movie of a fixture file written by the SwfBuilder (stage 550 × 400, 24 frames per second),
// read back as a load reads it.
SwfMovie load(const Tags& tags, std::uint16_t header_frames = 1) {
  test::SwfBuilder builder;
  // The count in the header is set apart from the ShowFrame tags, so a test can make the two
  // disagree.
  builder.frame_count(header_frames);
  for (const auto& tag : tags) builder.add(tag);
  auto movie = read_movie_document(builder.cws());
  // Not fatal: a read that fails is reported with its error, and the test goes on with an empty
  // movie, so further failures may follow from the first one.
  EXPECT_TRUE(movie) << movie.error().display();
  return movie ? std::move(*movie) : SwfMovie{};
}

// Looks a character up and checks its kind. A missing id or another kind is recorded as a failure
// and answered with a default object that is static, so the returned reference is valid in that
// case too. Otherwise the reference points into the movie: it must not outlive it, nor be used
// after the movie variable is loaded again.
template <class T>
const T& character(const SwfMovie& m, std::uint16_t id) {
  const auto found = m.characters.find(id);
  EXPECT_NE(found, m.characters.end()) << "no character " << id;
  static const T none{};
  // The expectation above does not stop the function, so the end iterator has to be caught here
  // before it is dereferenced.
  if (found == m.characters.end()) return none;
  const T* c = found->second.get<T>();
  EXPECT_NE(c, nullptr) << "character " << id << " has another kind";
  return c ? *c : none;
}

// One letter per item: P place, R remove, S ShowFrame, B background, V video frame.
std::vector<std::string> frame_shapes(const std::vector<FrameItems>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) {
    std::string s;
    // The letter is picked by the position of the item's type in the variant, so the string must
    // keep the order of the alternatives. One added at the end without a letter here would pick
    // the terminating NUL.
    for (const auto& item : frame) s += "PRBSV"[item.value.index()];
    out.push_back(s);
  }
  return out;
}

// ---- timeline ----

TEST(ParseMovie, FramesFromShowFramesTailAndHeader) {
  // The declared count and the expected total are separate fields because the first matters only
  // where the tags give no frame at all: 5 with just an End tag makes five empty frames, while 9
  // with two ShowFrames still gives two.
  struct Case {
    const char* what;
    Tags tags;
    std::uint16_t header_frames;
    std::vector<std::string> frames;
    std::uint32_t total_frames;
  };
  // In the first row the place and the ShowFrame close frame 0 as "PS". The remove after it has no
  // ShowFrame of its own and still becomes frame 1, "R", which makes two frames although the
  // header says one.
  const std::vector<Case> cases = {
      {"control tags after the last ShowFrame make one more frame",
       {test::place(1, 1), show(), remove(1)},
       1,
       {"PS", "R"},
       2},
      {"empty movie with a declared frame count", {swf::End{}}, 5, {"", "", "", "", ""}, 5},
      {"no frames at all", {}, 0, {}, 0},
      {"a frame without control tags holds its ShowFrame", {show(), shape(1, 1), show()}, 9, {"S", "S"}, 2},
      {"definitions and End are no items", {shape(1, 1), test::place(1, 1), show(), swf::End{}}, 1, {"PS"}, 1},
      {"video frame items", {video_stream(4), video_frame(4, 0), show()}, 1, {"VS"}, 1},
      {"root background becomes no item", {background(1, 2, 3), show()}, 1, {"S"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SwfMovie m = load(c.tags, c.header_frames);
    EXPECT_EQ(frame_shapes(m.frames), c.frames);
    EXPECT_EQ(m.total_frames, c.total_frames);
    EXPECT_TRUE(m.frame_bitmaps.empty());
  }
}

TEST(ParseMovie, HeaderFieldsAndBackground) {
  // No background tag is given here, so the colour checked below is the default, opaque white.
  SwfMovie m = load({show()});
  EXPECT_EQ(m.width, 550u);
  EXPECT_EQ(m.height, 400u);
  EXPECT_EQ(m.frame_rate, 24.0);
  EXPECT_EQ(m.background, (Rgba8{255, 255, 255, 255}));

  swf::DefineSprite sprite;
  sprite.id = 9;
  // The declared 3 differs from the two frames that the sprite's tags make, so the checks below
  // can tell that num_frames keeps the declared number and frames holds what was found.
  sprite.frame_count = 3;
  sprite.tags = {background(9, 9, 9), shape(20, 1), test::place(1, 1), show(), remove(1)};
  m = load({background(1, 2, 3), sprite, background(4, 5, 6), show()});
  EXPECT_EQ(m.background, (Rgba8{4, 5, 6, 255})) << "the last root colour wins, the sprite's is an item";
  const auto& s = character<Character::Sprite>(m, 9);
  EXPECT_EQ(s.num_frames, 3);
  EXPECT_EQ(frame_shapes(s.frames), (std::vector<std::string>{"BPS", "R"}));
  EXPECT_FALSE(m.characters.contains(20)) << "definitions inside a sprite are ignored";
}

TEST(ParseMovie, LastDefinitionOfAnIdWins) {
  swf::DefineBits broken;
  broken.code = 21;
  broken.version = 2;
  broken.id = 3;
  // Only the signature of a GIF with no picture behind it, so decoding fails and the bitmap
  // defined just before under id 3 has to stay.
  broken.image_data = {'G', 'I', 'F', '8', '9', 'a'};
  // In unknown(3, {1, 0}) the 3 is the tag code of FreeCharacter and the bytes name character 1,
  // the shape. It has nothing to do with the bitmap whose id is 3.
  const SwfMovie m = load({shape(1, 2), shape(1, 5, true), jpeg2(3, 10), broken, unknown(3, {1, 0}), show()});
  const auto& s = character<Character::Shape>(m, 1);
  EXPECT_EQ(s.records.size(), 5u);
  EXPECT_TRUE(s.non_zero_winding);
  EXPECT_EQ(character<Character::Bitmap>(m, 3).rgba()[0], 10) << "a bitmap that does not decode leaves the earlier one";
  EXPECT_TRUE(m.characters.contains(1)) << "FreeCharacter keeps the character";
}

// The start and end values differ in each property set here, so a value taken from the wrong side
// shows up: width 40 against 80, gradient ratio 10 against 20, one edge record against two.
TEST(ParseMovie, MorphShapeKeepsTheStartShape) {
  swf::DefineMorphShape t;
  t.id = 7;
  swf::MorphFillStyle f;
  f.type = swf::FillType::LinearGradient;
  f.start_color = {1, 2, 3, 4};
  f.end_color = {9, 9, 9, 9};
  f.start_matrix.tx = 100;
  f.gradient.push_back({.start = {10, {1, 1, 1, 255}}, .end = {20, {2, 2, 2, 255}}});
  t.fill_styles = {f};
  swf::MorphLineStyle l;
  l.start_width = 40;
  l.end_width = 80;
  l.start_color = {5, 6, 7, 8};
  t.line_styles = {l};
  t.start_edges.records = {swf::StraightEdge{1, 2}};
  t.end_edges.records = {swf::StraightEdge{3, 4}, swf::StraightEdge{5, 6}};
  // The video stream is there for the last check: a movie with a stream and a shape is not taken
  // for a video, and the only shape here is the morph shape.
  const SwfMovie m = load({t, video_stream(2), show()});
  const auto& s = character<Character::Shape>(m, 7);
  EXPECT_EQ(s.records, (std::vector<swf::ShapeRecord>{swf::StraightEdge{1, 2}}));
  ASSERT_EQ(s.fill_styles.size(), 1u);
  EXPECT_EQ(s.fill_styles[0].type, swf::FillType::LinearGradient);
  EXPECT_EQ(s.fill_styles[0].matrix.tx, 100);
  EXPECT_EQ(s.fill_styles[0].gradient.records, (std::vector<swf::GradientRecord>{{10, {1, 1, 1, 255}}}));
  ASSERT_EQ(s.line_styles.size(), 1u);
  EXPECT_EQ(s.line_styles[0].width, 40);
  EXPECT_EQ(s.line_styles[0].color, (swf::Rgba{5, 6, 7, 8}));
  EXPECT_FALSE(s.non_zero_winding);
  EXPECT_FALSE(m.is_video_swf) << "a morph shape counts as a shape";
}

// ---- JPEG streams ----

TEST(ParseMovie, FrameBitmapsOnlyForJpegStreams) {
  // Frames 0–2 show nothing; bitmap 5 is defined once in frame 3.
  Tags once = {show(), show(), show(), jpeg2(5, 30), show(), show()};
  SwfMovie m = load(once);
  EXPECT_TRUE(m.frame_bitmaps.empty()) << "one definition is no stream";
  EXPECT_EQ(character<Character::Bitmap>(m, 5).rgba()[0], 30);

  // Redefined in frames 4 and 5, then a lossless bitmap that must not count.
  Tags stream = {show(),       show(),       show(), jpeg2(5, 30), show(), jpeg2(5, 40), show(), jpeg2(5, 50, 3, 1),
                 lossless2(5), lossless2(6), show(), show()};
  m = load(stream);
  // Seven ShowFrames give seven entries, one per timeline frame, whether or not a bitmap was
  // defined in that frame.
  ASSERT_EQ(m.frame_bitmaps.size(), 7u);
  // Frames before the first definition have no picture to show, so their entries are null.
  for (int f = 0; f < 3; ++f) EXPECT_EQ(m.frame_bitmaps[f], nullptr) << f;
  // The expected shades of frames 3 to 6. Frame 6 defines nothing and goes on with the 50 of frame
  // 5, and the two lossless bitmaps in frame 5 leave it alone.
  const std::vector<std::uint8_t> shades = {30, 40, 50, 50};
  for (std::size_t f = 3; f < 7; ++f) {
    SCOPED_TRACE(f);
    const auto& b = m.frame_bitmaps[f];
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bitmap_id, 5);
    EXPECT_EQ(b->rgba()[0], shades[f - 3]);
    EXPECT_EQ(b->rgba().size(), std::size_t{b->width} * b->height * 4);
  }
  // The third picture is 3 × 1 where the earlier ones are 2 × 2: each entry has its own size, so a
  // stream may change size between frames.
  EXPECT_EQ(m.frame_bitmaps[5]->width, 3u);
  EXPECT_EQ(m.frame_bitmaps[5], m.frame_bitmaps[6]) << "frames between decodes share one picture";
  EXPECT_EQ(character<Character::Bitmap>(m, 5).width, 1u) << "the lossless redefinition is in the dictionary";
}

// ---- buttons, text, fonts, video ----

TEST(ParseMovie, ButtonsKeepTheUpStateOrEverythingButHitAreasWithAWarning) {
  // The id is also used as depth, translation and red offset, so each kept record can be checked
  // against itself, without a table of expected values. A record that is neither up nor a hit area
  // gets the over state only.
  auto record = [](std::uint16_t id, bool up, bool hit_only = false) {
    swf::ButtonRecord r;
    r.character_id = id;
    r.depth = id;
    r.state_up = up;
    r.state_over = !up && !hit_only;
    r.state_hit_test = hit_only;
    r.matrix.tx = id;
    r.color_transform.red_add = static_cast<std::int16_t>(id);
    return r;
  };
  struct Case {
    const char* what;
    std::uint8_t version;
    std::vector<swf::ButtonRecord> records;
    std::vector<std::uint16_t> kept;
    std::string warning;
  };
  // If there is any up record, only the up records are kept, in their order. Without one,
  // everything but pure hit areas is kept and a warning is logged, which says "all" only when
  // nothing was left out. A lone hit area therefore leaves the button empty, with a warning that
  // counts 0 records.
  const std::vector<Case> cases = {
      {"up records only", 2, {record(1, true), record(2, false), record(3, true)}, {1, 3}, ""},
      {"all up", 1, {record(1, true), record(2, true)}, {1, 2}, ""},
      {"no up record, version 2",
       2,
       {record(1, false), record(2, false)},
       {1, 2},
       "  [Button] No UP state records found for button2 id=8, using all 2 records as fallback"},
      {"no up record, version 1",
       1,
       {record(4, false)},
       {4},
       "  [Button] No UP state records found for button id=8, using all 1 records as fallback"},
      // A record whose only state is the hit area marks where the button is clicked; it is
      // never seen.
      {"no up record, a hit area among them",
       2,
       {record(1, false, true), record(2, false)},
       {2},
       "  [Button] No UP state records found for button2 id=8, using the 1 records that are not hit areas as "
       "fallback"},
      {"only a hit area",
       2,
       {record(1, false, true)},
       {},
       "  [Button] No UP state records found for button2 id=8, using the 0 records that are not hit areas as "
       "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swf::DefineButton b;
    b.code = c.version == 1 ? 7 : 34;
    b.version = c.version;
    b.id = 8;
    b.records = c.records;
    // Created anew for each case, so warnings of earlier rows are not counted.
    log::Capture capture;
    const SwfMovie m = load({b, show()});
    std::vector<std::uint16_t> kept;
    for (const auto& part : character<Character::Button>(m, 8).records) {
      kept.push_back(part.character_id);
      EXPECT_EQ(part.depth, part.character_id);
      EXPECT_EQ(part.matrix.tx, part.character_id);
      // DefineButton records carry no colour transform: they get the identity.
      EXPECT_EQ(part.color_transform.red_add, c.version == 1 ? 0 : part.character_id);
    }
    // Needed beside the checks in the loop: where no record is kept the loop body does not run,
    // and only this comparison sees a wrong count or order.
    EXPECT_EQ(kept, c.kept);
    const auto warnings = capture.find(log::Level::Warn, "[Button]");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // Fatal, because the next lines read the first element.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      EXPECT_EQ(warnings[0].target, log::targets::kDisplayList);
    }
  }
}

TEST(ParseMovie, TextAndEditText) {
  swf::DefineText t;
  t.code = 33;
  t.version = 2;
  t.id = 1;
  // The order is left, right, top, bottom, in twentieths of a pixel. The checks below expect
  // pixels: x is -20 / 20 = -1, y is 10 / 20 = 0.5, the width (210 + 20) / 20 = 11.5 and the
  // height (50 - 10) / 20 = 2.
  t.bounds = {-20, 210, 10, 50};
  // Unlike the bounds, the matrix is kept in the file's own units: 65536 is a scale of 1 in 16.16
  // fixed point, and the translation is not divided.
  t.matrix = {65536, 0, 0, 65536, 100, -40};
  swf::TextRecord r1;
  r1.font_id = 4;
  r1.height = 240;
  r1.x_offset = 30;
  r1.y_offset = 200;
  r1.color = swf::Rgba{10, 20, 30, 128};
  // The first index does not fit in 16 bits: 0x10005 is cut to 5. The advances move the pen, so
  // the glyphs stand at x = 30 and 30 + 120 = 150, and the second record begins at 150 + 90 = 240.
  r1.glyphs = {{0x10005, 120}, {7, 90}};
  // A second line: new font (a font always comes with its height) and Y offset, no X offset
  // (the pen goes on).
  swf::TextRecord r2;
  r2.font_id = 5;
  r2.height = 300;
  r2.y_offset = 500;
  r2.glyphs = {{9, 60}};
  t.records = {r1, r2};

  // A text without records has nothing to take a font or a colour from, so it ends up with no font
  // and opaque black.
  swf::DefineText bare;
  bare.id = 2;

  // The font id and the colour are filled in even when their flags are off. Character 4 thus
  // carries font 6 and an odd colour that the reader has to ignore, giving no font and opaque
  // black.
  auto edit = [](std::uint16_t id, std::optional<std::string> text, std::optional<swf::Rgba> color) {
    swf::DefineEditText e;
    e.id = id;
    e.has_font = id == 3;
    e.font_id = 6;
    e.bounds = {0, 400, 0, 100};
    e.has_text = text.has_value();
    e.initial_text = text.value_or("");
    e.has_text_color = color.has_value();
    e.color = color.value_or(swf::Rgba{1, 1, 1, 1});
    return e;
  };
  log::Capture capture;
  // The DefineEditText line is written at debug level, so the level is set before the load.
  log::set_max_level(log::Level::Debug);
  const SwfMovie m = load({t, bare, edit(3, "a\xFF\xC3\xA9<b>\xF0\x9F\x98\x80", swf::Rgba{9, 8, 7, 6}),
                           edit(4, std::nullopt, std::nullopt), show()});
  // The length counts decoded characters and not bytes: the 11 bytes make 7 characters, with the
  // malformed byte as one of them.
  EXPECT_EQ(capture.count(log::Level::Debug, "  [parse] DefineEditText id=3 bounds=(0,0,20,5) text_len=7"), 1u)
      << "bounds in fixed notation";

  const auto& text = character<Character::Text>(m, 1);
  EXPECT_EQ(text.codes, (std::vector<std::uint16_t>{5, 7, 9})) << "glyph indices truncated to 16 bits";
  EXPECT_EQ(text.font_id, 4);
  EXPECT_EQ(text.color, (Rgba8{10, 20, 30, 128}));
  EXPECT_FLOAT_EQ(text.bounds.x, -1.0f);
  EXPECT_FLOAT_EQ(text.bounds.y, 0.5f);
  EXPECT_FLOAT_EQ(text.bounds.width, 11.5f);
  EXPECT_FLOAT_EQ(text.bounds.height, 2.0f);
  EXPECT_FALSE(text.is_edit_text);
  EXPECT_EQ(text.matrix, (swf::Matrix{65536, 0, 0, 65536, 100, -40}));
  using Placed = Character::Text::PlacedGlyph;
  ASSERT_EQ(text.placed.size(), 3u);
  // Position x, position y, height and font of each glyph, in the units of the file.
  const std::vector<std::tuple<float, float, float, std::optional<std::uint16_t>>> placed = {
      {30, 200, 240, 4}, {150, 200, 240, 4}, {240, 500, 300, 5}};
  for (std::size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    const Placed& p = text.placed[i];
    EXPECT_EQ((std::tuple{p.x, p.y, p.height, p.font_id}), placed[i]);
    EXPECT_EQ(p.color, (Rgba8{10, 20, 30, 128})) << "a record without a colour goes on in the one before";
  }

  const auto& empty = character<Character::Text>(m, 2);
  EXPECT_EQ(empty.font_id, std::nullopt);
  EXPECT_EQ(empty.color, (Rgba8{0, 0, 0, 255}));

  const auto& e = character<Character::Text>(m, 3);
  EXPECT_TRUE(e.is_edit_text);
  EXPECT_EQ(e.font_id, 6) << "edit text keeps its own font";
  EXPECT_TRUE(e.placed.empty());
  EXPECT_EQ(e.color, (Rgba8{9, 8, 7, 6}));
  EXPECT_EQ(e.codes, (std::vector<std::uint16_t>{'a', 0xFFFD, 0xE9, '<', 'b', '>', 0xF600}))
      << "malformed bytes become U+FFFD, markup stays, U+1F600 keeps its low 16 bits";
  EXPECT_FLOAT_EQ(e.bounds.width, 20.0f);

  // Fatal, since the next line reads through it.
  ASSERT_TRUE(e.field);
  EXPECT_FALSE(e.field->multiline);

  const auto& none = character<Character::Text>(m, 4);
  EXPECT_EQ(none.font_id, std::nullopt) << "no HasFont, no font";
  EXPECT_TRUE(none.codes.empty());
  EXPECT_EQ(none.color, (Rgba8{0, 0, 0, 255}));
}

// An edit text keeps what lays it out: an HTML field the text its markup shows, with the
// alignment of its paragraphs; every field its layout block and its line flags.
TEST(ParseMovie, EditTextKeepsItsFieldLayout) {
  swf::DefineEditText html;
  html.id = 1;
  html.has_text = true;
  html.html = true;
  html.multiline = true;
  // Expected as "A&B", a line break and "C": the tags go, the entity is decoded, and the break
  // stands between the paragraphs with none after the last.
  html.initial_text = "<p align=\"center\"><font face=\"Arial\">A&amp;B</font></p><p>C</p>";
  swf::DefineEditText plain = html;
  plain.id = 2;
  plain.html = false;
  plain.word_wrap = true;
  // A carriage return with its line feed counts as one line end, and so does a lone carriage
  // return, so three lines come out and not four.
  plain.initial_text = "A\r\nB\rC";
  plain.has_layout = true;
  plain.align = 1;
  // Margins, indent and leading are expected back unchanged, in the units of the file, unlike the
  // bounds of a text, which are divided by 20.
  plain.left_margin = 20;
  plain.right_margin = 40;
  plain.indent = 60;
  plain.leading = -10;
  const SwfMovie m = load({html, plain, show()});

  const auto& h = character<Character::Text>(m, 1);
  EXPECT_EQ(h.codes, (std::vector<std::uint16_t>{'A', '&', 'B', '\n', 'C'}));
  ASSERT_TRUE(h.field);
  // One entry per paragraph: centred is 2, and a paragraph that names no alignment has an empty
  // entry, which is not the same as an explicit alignment.
  EXPECT_EQ(h.field->line_align, (std::vector<std::optional<std::uint8_t>>{2, std::nullopt}));
  EXPECT_TRUE(h.field->multiline);
  EXPECT_FALSE(h.field->word_wrap);

  const auto& p = character<Character::Text>(m, 2);
  EXPECT_EQ(p.codes, (std::vector<std::uint16_t>{'A', '\n', 'B', '\n', 'C'})) << "line ends of every kind";
  ASSERT_TRUE(p.field);
  EXPECT_TRUE(p.field->line_align.empty());
  EXPECT_EQ(p.field->align, 1);
  EXPECT_FLOAT_EQ(p.field->left_margin, 20);
  EXPECT_FLOAT_EQ(p.field->right_margin, 40);
  EXPECT_FLOAT_EQ(p.field->indent, 60);
  EXPECT_FLOAT_EQ(p.field->leading, -10);
  EXPECT_TRUE(p.field->word_wrap);
}

TEST(ParseMovie, FontsKeepTheirVersion) {
  swf::DefineFont2 f3;
  f3.code = 75;
  f3.version = 3;
  f3.id = 1;
  f3.has_layout = true;
  f3.glyphs = {swf::Shape{{swf::StraightEdge{1, 1}}}, swf::Shape{}};
  f3.codes = {'A', 'B'};
  // The negative leading and the advance of -3 check that these values stay signed all the way
  // through.
  f3.layout = swf::FontLayout{
      .ascent = 900, .descent = 300, .leading = -5, .advances = {-3, 700}, .bounds = {}, .kerning = {{'A', 'B', -40}}};
  // No layout is given, so the checks below see what stands in for it: ascent 800, descent 200,
  // leading 0 and an advance of 0 for its one glyph.
  swf::DefineFont2 f2;
  f2.id = 2;
  f2.glyphs = {swf::Shape{}};
  f2.codes = {'x'};
  swf::DefineFont f1;
  f1.id = 3;
  f1.glyphs = {swf::Shape{{swf::StraightEdge{2, 2}, swf::StraightEdge{-2, 0}}}, swf::Shape{}};
  swf::DefineFont4 f4;
  f4.id = 4;
  // The length is passed because a string built from the literal alone would end before the NUL.
  // The name is expected without it.
  f4.name = std::string("_sans\0", 6);  // names end with a NUL as authoring tools write them
  f4.bold = true;

  log::Capture capture;
  // At this level the line with glyph codes and advances must appear, while the debug line for the
  // same font must not.
  log::set_max_level(log::Level::Info);
  const SwfMovie m = load({f3, f2, f1, f4, show()});

  const auto& font3 = character<Character::Font>(m, 1);
  EXPECT_EQ(font3.version, 3);
  EXPECT_EQ(font3.em_size, 1024);
  EXPECT_TRUE(font3.name.empty());
  EXPECT_EQ(font3.glyph_shapes.size(), 2u);
  EXPECT_EQ(font3.glyph_shapes[0].size(), 1u);
  EXPECT_EQ(font3.codes, (std::vector<std::uint16_t>{'A', 'B'}));
  EXPECT_EQ(font3.advances, (std::vector<std::int32_t>{-3, 700}));
  EXPECT_EQ(font3.kerning.size(), 1u);
  EXPECT_EQ((std::tuple{font3.ascent, font3.descent, font3.leading, font3.has_layout}),
            (std::tuple<std::uint16_t, std::uint16_t, std::int16_t, bool>{900, 300, -5, true}));

  const auto& font2 = character<Character::Font>(m, 2);
  EXPECT_EQ(font2.version, 2);
  EXPECT_EQ(font2.advances, (std::vector<std::int32_t>{0}));
  EXPECT_EQ((std::tuple{font2.ascent, font2.descent, font2.leading, font2.has_layout}),
            (std::tuple<std::uint16_t, std::uint16_t, std::int16_t, bool>{800, 200, 0, false}));

  const auto& font1 = character<Character::Font>(m, 3);
  EXPECT_EQ(font1.version, 1);
  ASSERT_EQ(font1.glyph_shapes.size(), 2u) << "DefineFont keeps its outlines for static text";
  EXPECT_EQ(font1.glyph_shapes[0].size(), 2u);
  EXPECT_TRUE(font1.codes.empty());
  EXPECT_FALSE(font1.has_layout);
  EXPECT_EQ(font1.em_size, 1024);

  const auto& font4 = character<Character::Font>(m, 4);
  EXPECT_EQ(font4.version, 4);
  EXPECT_TRUE(font4.glyph_shapes.empty());
  EXPECT_EQ(font4.name, "_sans");
  EXPECT_TRUE(font4.bold);
  EXPECT_FALSE(font4.italic);
  EXPECT_EQ(font4.em_size, 1024);
  EXPECT_EQ(capture.count(log::Level::Info, "  [parse] DefineFont2 id=1 glyph_codes=[65, 66] advances=[-3, 700]"), 1u)
      << "written at the default info level";
  EXPECT_EQ(capture.count(log::Level::Debug, "DefineFont2 id=1 glyphs="), 0u);
}

TEST(ParseMovie, VideoStreamsAndTheVideoVerdict) {
  // All 100 video frames lie before a single ShowFrame, so the timeline has one frame while the
  // total comes from the stream.
  Tags video_only = {video_stream(4)};
  for (std::uint16_t n = 0; n < 100; ++n) video_only.push_back(video_frame(4, n));
  video_only.push_back(show());
  log::Capture capture;
  SwfMovie m = load(video_only, 1);
  EXPECT_TRUE(m.is_video_swf);
  EXPECT_EQ(m.frames.size(), 1u);
  EXPECT_EQ(m.total_frames, 100u);
  ASSERT_EQ(m.video_streams.at(4).size(), 100u);
  EXPECT_EQ(m.video_streams.at(4)[99].frame_num, 99);
  EXPECT_EQ(m.video_streams.at(4)[99].data, (Bytes{1, 2, 3}));
  // This refers into m, so it must not be used once m is loaded again below.
  const auto& v = character<Character::VideoStream>(m, 4);
  EXPECT_EQ((std::tuple{v.num_frames, v.width, v.height, v.codec, v.is_smoothed}),
            (std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint8_t, bool>{100, 32, 16, 3, true}));
  EXPECT_EQ(
      capture.count(log::Level::Info, "[parse_movie] Video SWF detected: using 100 frames from video stream data"), 1u);

  // The highest frame number plus one is the total, even above the declared 100. In 16 bits, 65535
  // + 1 would wrap to 0.
  m = load({video_stream(4), video_frame(4, 65535), show()});
  EXPECT_EQ(m.total_frames, 65536u) << "counted in 32 bits";

  // The shape alone turns the verdict: the stream reaches frame 50, yet the total stays at the one
  // frame of the timeline.
  m = load({video_stream(4), shape(1, 1), video_frame(4, 50), show()});
  EXPECT_FALSE(m.is_video_swf);
  EXPECT_EQ(m.total_frames, 1u);

  swf::DefineSprite sprite;
  sprite.id = 2;
  sprite.tags = {video_frame(4, 7), show()};
  m = load({video_stream(4), sprite, show()});
  EXPECT_TRUE(m.video_streams.empty()) << "sprite video frames do not reach the streams";
  EXPECT_EQ(m.total_frames, 1u);
}

// ---- diagnostics ----

TEST(ParseMovieDiagnostics, TagListingIsCutAt200) {
  // 249 ShowFrames and the End make 250 tags, so the list stops after tag 199 and the remaining 50
  // are only counted. The End makes no frame, hence 249 frames in the summary.
  Tags tags(249, show());
  tags.push_back(swf::End{});
  log::Capture capture;
  load(tags);
  EXPECT_EQ(capture.count(log::Level::Debug, "[parse_movie] === Complete Tag Sequence (first 200 tags) ==="), 1u);
  // The bracket in the search text limits the count to lines of the tag list; the statistics line
  // "ShowFrame = 249" has none.
  EXPECT_EQ(capture.count(log::Level::Debug, "] ShowFrame"), 200u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  [tag    0] ShowFrame"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  [tag  199] ShowFrame"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  ... 50 more tags (truncated)"), 1u);
  EXPECT_EQ(
      capture.count(log::Level::Info, "[parse_movie] Total: 250 tags processed, 0 characters registered, 249 frames"),
      1u);
  // Statistics, largest count first.
  const auto records = capture.records();
  // Gives the position of a message, or the number of records when it is absent. The three
  // comparisons below form a chain that ends under that number, so they prove that all three
  // messages exist as well as their order.
  const auto at = [&](std::string_view text) {
    return std::find_if(records.begin(), records.end(), [&](const log::Record& r) { return r.message == text; }) -
           records.begin();
  };
  EXPECT_LT(at("[parse_movie] === Tag Statistics ==="), at("  ShowFrame = 249"));
  EXPECT_LT(at("  ShowFrame = 249"), at("  End = 1"));
  EXPECT_LT(at("  End = 1"), static_cast<std::ptrdiff_t>(records.size()));
}

TEST(ParseMovieDiagnostics, FirstThirtyFramesAreSummarised) {
  Tags tags = {show(), test::place(3, 1), remove(2), show()};
  // One frame from the first ShowFrame, one with the place and the remove, and 29 more make 31.
  // Only frames 0 to 29 get a summary line, and 30 of the 31 count as empty, all but frame 1.
  for (int i = 0; i < 29; ++i) tags.push_back(show());
  log::Capture capture;
  load(tags);
  EXPECT_EQ(capture.count(log::Level::Debug, "[parse_movie] Frame 0 (1 tags): <empty - no control tags>"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug,
                          "[parse_movie] Frame 1 (3 tags): Place(Place(3), depth=1), Remove(depth=2, char=None)"),
            1u);
  // The space after the number is part of the search, so that a number is matched whole and not as
  // the beginning of a longer one.
  EXPECT_EQ(capture.count(log::Level::Debug, "[parse_movie] Frame 29 "), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "[parse_movie] Frame 30 "), 0u);
  EXPECT_EQ(capture.count(log::Level::Debug, "[parse_movie] ... 31 total frames (30 empty/no-control-tag frames)"), 1u);
}

TEST(ParseMovieDiagnostics, UnknownCodesDefinitionsAndVerdict) {
  log::Capture capture;
  // Ids 19 and 20 lie on either side of a limit: only the first is traced, while both are counted
  // in the statistics. Code 3 is known by name, so the unknown codes are just 200 and 201.
  load({unknown(200, {1}), unknown(201), unknown(3, {19, 0}), unknown(3, {20, 0}), shape(1, 2), show(), jpeg2(5, 1),
        jpeg2(5, 2), show()});
  EXPECT_EQ(capture.count(log::Level::Warn, "[parse_movie] Unknown tag codes encountered: 2 total"), 1u);
  EXPECT_EQ(capture.count(log::Level::Trace, "  [parse] FreeCharacter id=19"), 1u);
  EXPECT_EQ(capture.count(log::Level::Trace, "  [parse] FreeCharacter id=20"), 0u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  FreeCharacter = 2"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  Unknown = 2"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  [tag    0] Unknown(code=200, 1 bytes)"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "  [parse] DefineShape id=1 version=4 records=2 fills=1 lines=0"), 1u);
  // The search ends at "data_len=" because the number after it depends on how the PNG was
  // compressed.
  EXPECT_EQ(capture.count(log::Level::Debug, "  [parse] DefineBitsJpeg2 id=5 data_len="), 2u);
  EXPECT_EQ(
      capture.count(log::Level::Debug, "[parse_movie] Bitmap id=5 was redefined 2 times (JPEG-stream video detected)"),
      1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "[parse_movie] JPEG-stream video: bitmap id=5 will be rendered per-frame"),
            1u);
  // A bitmap redefined per frame is not a video stream in this verdict, so has_video_stream stays
  // false although the lines above report JPEG-stream video.
  EXPECT_EQ(capture.count(log::Level::Info,
                          "[parse_movie] Video: has_video_stream=false, has_shape_defs=true, is_video_swf=false, "
                          "video_streams=0"),
            1u);
}

}  // namespace
}  // namespace kestrel
