// The render engine over text, lossless bitmaps and video-based movies (Screen Video decoded
// natively, H.263 through FFmpeg).

#include "base/file_bytes.h"
#include "base/log.h"
#include "engine/render_engine/swf_render_engine.h"
#include "engine_test_util.h"
#include "support/env.h"
#include "support/frame_artifact.h"
#include "support/paths.h"
#include "support/real_ffmpeg.h"
#include "support/screen_video_packets.h"
#include "support/swf_builder.h"
#include "support/zlib_bytes.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {
namespace {

using namespace test;

swf::ShapeRecord move_to(std::int32_t x, std::int32_t y, bool fill = true) {
  swf::StyleChange sc;
  sc.move_to = swf::Point{x, y};
  if (fill) sc.fill_style0 = 1;
  return sc;
}
swf::ShapeRecord line(std::int32_t dx, std::int32_t dy) { return swf::StraightEdge{dx, dy}; }

// A font whose glyph 0 is a bar 200 units wide and 800 high standing on the baseline and whose
// glyph 1 is an empty space; DefineFont3 outlines are drawn in an em square 20 times larger.
swf::DefineFont2 bar_font(std::uint8_t version) {
  const std::int32_t k = version == 3 ? 20 : 1;
  swf::DefineFont2 font;
  font.code = version == 3 ? 75 : 48;
  font.version = version;
  font.id = 1;
  font.has_layout = true;
  swf::Shape bar;
  bar.records = {move_to(100 * k, -800 * k), line(200 * k, 0), line(0, 800 * k), line(-200 * k, 0), line(0, -800 * k)};
  font.glyphs = {bar, swf::Shape{}};
  font.codes = {73, 32};
  font.layout = swf::FontLayout{.ascent = static_cast<std::uint16_t>(800 * k),
                                .advances = {static_cast<std::int16_t>(400 * k), static_cast<std::int16_t>(400 * k)},
                                .bounds = {{}, {}},
                                .kerning = {}};
  return font;
}

swf::DefineText text_of(std::vector<swf::GlyphEntry> glyphs) {
  swf::DefineText text;
  text.id = 2;
  text.bounds = {0, 2000, 0, 1024};
  swf::TextRecord record;
  record.font_id = 1;
  record.color = swf::Rgba{0, 0, 255, 255};
  record.height = 1024;   // one em is 1024 twips, 51.2 px
  record.y_offset = 819;  // the baseline, 40.95 px down
  record.glyphs = std::move(glyphs);
  text.records = {record};
  return text;
}

TEST(SwfRenderEngineText, DefineFont2AndDefineFont3TextsOfOneHeightDrawAlike) {
  std::vector<RenderedFrame> frames;
  for (const std::uint8_t version : {2, 3}) {
    SCOPED_TRACE(int{version});
    auto engine = loaded(
        movie({bar_font(version), text_of({{0, 400}, {1, 400}, {0, 400}}), test::place(2, 1), swf::ShowFrame{}}));
    frames.push_back(draw(*engine, 0));
    // Bars 10 px wide and 40 px high at x = 5 and 45 px, baseline at 41 px.
    EXPECT_EQ(pixel(frames.back(), 10, 20), kBluePx);
    EXPECT_EQ(pixel(frames.back(), 50, 20), kBluePx);
    EXPECT_EQ(pixel(frames.back(), 30, 20), kWhitePx);
    EXPECT_EQ(pixel(frames.back(), 10, 46), kWhitePx);
    test::save_frame_if_failed(frames.back(), "font" + std::to_string(version));
  }
  // The same size up to the rounding of an edge that falls on a pixel boundary.
  const Box a = box_of(frames[0], kBluePx), b = box_of(frames[1], kBluePx);
  EXPECT_NEAR(a.x0, b.x0, 1);
  EXPECT_NEAR(a.y0, b.y0, 1);
  EXPECT_NEAR(a.x1, b.x1, 1);
  EXPECT_NEAR(a.y1, b.y1, 1);
}

// Only blanks: the glyphs draw nothing, and so does the text (no rectangle over its bounds).
TEST(SwfRenderEngineText, BlankTextDrawsNothing) {
  auto engine = loaded(movie({bar_font(2), text_of({{1, 400}, {1, 400}}), test::place(2, 1), swf::ShowFrame{}}));
  EXPECT_EQ(count(draw(*engine, 0), kWhitePx), 100u * 100u);
}

// Without a font the text falls back to its bounds in its own colour.
TEST(SwfRenderEngineText, TextWithoutAFontIsDrawnAsItsBounds) {
  auto engine = loaded(movie({text_of({{0, 400}}), test::place(2, 1), swf::ShowFrame{}}));
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 50, 20), kBluePx);
  EXPECT_EQ(pixel(f, 50, 70), kWhitePx);
}

// Regression: edit text was laid out at the height of its bounds, so a field 3.3 times taller
// than its font height drew its text 3.3 times too large. The bar glyph is 800 of the font's
// 1024 units high: at a font height of 400 twips that is 312.5 twips, 15.6 px.
TEST(SwfRenderEngineText, EditTextIsDrawnAtItsFontHeight) {
  swf::DefineEditText field;
  field.id = 2;
  field.bounds = {0, 1800, 0, 1320};  // 3.3 times the font height
  field.has_text = true;
  field.initial_text = "I";
  field.has_text_color = true;
  field.color = swf::Rgba{0, 0, 255, 255};
  field.has_font = true;
  field.font_id = 1;
  field.font_height = 400;
  auto engine = loaded(movie({bar_font(2), field, test::place(2, 1), swf::ShowFrame{}}));
  const RenderedFrame f = draw(*engine, 0);
  const Box bar = box_of(f, kBluePx);
  ASSERT_LE(bar.y0, bar.y1) << "nothing drawn";
  EXPECT_NEAR(static_cast<int>(bar.y1 - bar.y0 + 1), 16, 1);
  EXPECT_NEAR(static_cast<int>(bar.x1 - bar.x0 + 1), 4, 1);  // 200 units wide: 3.9 px
  test::save_frame_if_failed(f, "edit-text");
}

// DefineBitsLossless2: 32-bit premultiplied ARGB, zlib-packed.
swf::DefineBitsLossless lossless(std::uint16_t id, std::uint16_t w, std::uint16_t h, const std::vector<Pixel>& rgba) {
  Bytes argb;
  for (const Pixel& p : rgba) {
    const auto pm = [&](std::uint8_t c) { return static_cast<std::uint8_t>(c * p[3] / 255); };
    argb.insert(argb.end(), {p[3], pm(p[0]), pm(p[1]), pm(p[2])});
  }
  swf::DefineBitsLossless b;
  b.code = 36;
  b.version = 2;
  b.id = id;
  b.format = 5;
  b.width = w;
  b.height = h;
  b.zlib_data = test::zlib_compress(argb);
  return b;
}

TEST(SwfRenderEngineBitmaps, LosslessBitmapKeepsItsTransparency) {
  // Opaque red, transparent, half-transparent blue; each bitmap pixel 10 output pixels wide.
  const std::vector<Pixel> px = {kRedPx, {0, 255, 0, 0}, {0, 0, 255, 128}};
  swf::PlaceObject p = test::place(1, 1, swf::Matrix{10 * 65536, 0, 0, 10 * 65536, 0, 0});
  auto engine = loaded(movie({lossless(1, 3, 1, px), p, swf::ShowFrame{}}));
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 5, 5), kRedPx);
  EXPECT_EQ(pixel(f, 15, 5), kWhitePx);
  const Pixel half = pixel(f, 25, 5);
  EXPECT_NEAR(half[0], 127, 2);
  EXPECT_NEAR(half[2], 255, 1);
  EXPECT_EQ(pixel(f, 35, 5), kWhitePx);
  test::save_frame_if_failed(f, "lossless");
}

swf::DefineVideoStream video_stream(std::uint16_t id, std::uint8_t codec, std::uint16_t w, std::uint16_t h) {
  swf::DefineVideoStream v;
  v.id = id;
  v.num_frames = 2;
  v.width = w;
  v.height = h;
  v.codec_id = codec;
  return v;
}

// One Screen Video key frame of one colour, 16 × 16 pixels.
swf::VideoFrame screen_video_frame(std::uint16_t stream, std::uint16_t n, Pixel color) {
  test::RgbPicture picture{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) picture.rgb.insert(picture.rgb.end(), {color[0], color[1], color[2]});
  swf::VideoFrame v;
  v.stream_id = stream;
  v.frame_num = n;
  v.data = test::screen_video_payload(picture, {});
  return v;
}

TEST(SwfRenderEngineVideo, ScreenVideoFramesAreDecodedAndStretched) {
  const Bytes file = movie({video_stream(1, 3, 16, 16), screen_video_frame(1, 0, kRedPx), swf::ShowFrame{},
                            screen_video_frame(1, 1, kBluePx), swf::ShowFrame{}});
  auto engine = loaded(file, 64, 32);
  ASSERT_TRUE(engine->is_video());
  EXPECT_EQ(count(draw(*engine, 0), kRedPx), 64u * 32u);
  EXPECT_EQ(count(draw(*engine, 1), kBluePx), 64u * 32u);
  // After a rewind the first frame decodes again on its own.
  engine->reset_playback();
  EXPECT_EQ(count(draw(*engine, 0), kRedPx), 64u * 32u);
}

// A Screen Video stream of 20 frames, 32 × 32 pixels, after `lead` empty timeline frames: key
// frames at stream frames 0 and 10, and between them delta frames that each repaint one of the
// four blocks in a colour of their own, leaving the other three as they were.
Bytes screen_video_movie(std::uint32_t lead) {
  constexpr std::uint16_t kFrames = 20;
  SwfBuilder b;
  b.stage({0, 640, 0, 640});
  swf::DefineVideoStream stream = video_stream(1, 3, 32, 32);
  stream.num_frames = kFrames;
  b.add(stream);
  for (std::uint32_t i = 0; i < lead; ++i) b.show_frame();
  for (std::uint16_t n = 0; n < kFrames; ++n) {
    const auto c = static_cast<std::uint8_t>(n * 12);
    test::RgbPicture picture{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i)
      picture.rgb.insert(picture.rgb.end(), {c, static_cast<std::uint8_t>(255 - c), 90});
    test::ScreenVideoOptions options;
    options.key_frame = n % 10 == 0;
    if (!options.key_frame) options.unchanged = [n](std::uint32_t block) { return block != n % 4u; };
    swf::VideoFrame v;
    v.stream_id = 1;
    v.frame_num = n;
    v.data = test::screen_video_payload(picture, options);
    b.add(v).show_frame();
  }
  return b.fws();
}

// Regression: after reset_playback only the target frame was decoded, with no picture before it,
// so the blocks a delta frame leaves unchanged came out black (every seek of a preview, every
// conversion with a start frame). A seek now decodes from the last key frame before the target,
// and draws what playing from frame 0 draws.
TEST(SwfRenderEngineVideo, ScreenVideoSeekDrawsWhatPlayingFromTheStartDraws) {
  constexpr std::uint32_t kLead = 3;
  const Bytes file = screen_video_movie(kLead);
  auto played = loaded(file, 32, 32);
  ASSERT_EQ(played->total_frames(), kLead + 20);
  std::vector<RenderedFrame> frames;
  for (std::uint32_t f = 0; f < played->total_frames(); ++f) frames.push_back(draw(*played, f));
  EXPECT_EQ(count(frames[0], kWhitePx), 32u * 32u);  // no picture before the stream's first record
  auto seeking = loaded(file, 32, 32);
  for (const std::uint32_t f : {kLead + 13, kLead + 5, kLead + 19, kLead + 10, kLead + 9, 1u, kLead}) {
    SCOPED_TRACE(f);
    seeking->reset_playback();
    const RenderedFrame got = draw(*seeking, f);
    EXPECT_EQ(got.rgba, frames[f].rgba);
    if (got.rgba != frames[f].rgba) test::save_frame_if_failed(got, "screen-video-seek");
    // Played on from the seek, the frames after it agree as well.
    if (f + 1 < frames.size()) {
      EXPECT_EQ(draw(*seeking, f + 1).rgba, frames[f + 1].rgba);
    }
  }
}

// An H.263 stream written by FFmpeg, red for stream frames 0 to 4 and blue for 5 to 9, put into
// a movie whose timeline has kLead empty frames before the stream starts. The stream frames keep
// their own numbers, so timeline frame kLead + i shows stream frame i.
TEST(SwfRenderEngineVideo, StreamedFramesFollowTheirVideoFrameRecords) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  env.unset("KESTREL_SOURCE_DIR");
  const auto made_path = tmp.path() / "h263.swf";
  const auto made = test::run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "color=c=red:s=32x32:r=10:d=1,drawbox=x=0:y=0:w=32:h=32:color=blue:t=fill:"
                                      "enable='gte(n,5)'",
                                      "-c:v", "flv", made_path.string()});
  ASSERT_TRUE(made.status.success()) << made.stderr_bytes;
  const auto made_bytes = read_file_bytes(made_path);
  ASSERT_TRUE(made_bytes);
  auto d = swf::decompress(*made_bytes);
  ASSERT_TRUE(d);
  const auto parsed = swf::parse_tags(d->body, d->header.version);

  constexpr std::uint32_t kLead = 3;
  test::SwfBuilder b;
  b.stage(d->header.frame_size);
  bool defined = false;
  for (const swf::Tag& tag : parsed.tags) {
    if (std::holds_alternative<swf::DefineVideoStream>(tag)) {
      b.add(tag);
      defined = true;
      for (std::uint32_t i = 0; i < kLead; ++i) b.show_frame();
    } else if (std::holds_alternative<swf::VideoFrame>(tag)) {
      b.add(tag);
    } else if (std::holds_alternative<swf::ShowFrame>(tag)) {
      b.show_frame();
    }
  }
  ASSERT_TRUE(defined);
  auto engine = loaded(b.fws(), 32, 32);
  ASSERT_TRUE(engine->is_video());
  // Regression: the movie counted the stream's 10 frames only, so the last kLead stream frames
  // were never shown; it runs to the frame of its last record.
  ASSERT_EQ(engine->total_frames(), kLead + 10);

  const auto near = [](Pixel got, Pixel want) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int{got[c]} - int{want[c]}) > 8) return false;
    }
    return true;
  };
  for (std::uint32_t frame = 0; frame < kLead + 10; ++frame) {
    SCOPED_TRACE(frame);
    const RenderedFrame f = draw(*engine, frame);
    const Pixel p = pixel(f, 16, 16);
    if (frame < kLead) {
      EXPECT_EQ(p, kWhitePx);  // no picture before the stream's first record
    } else {
      EXPECT_TRUE(near(p, frame < kLead + 5 ? kRedPx : kBluePx)) << int{p[0]} << "," << int{p[1]} << "," << int{p[2]};
    }
  }
  // Going back restarts the decoder; the picture is the stream frame of that timeline frame.
  engine->reset_playback();
  EXPECT_TRUE(near(pixel(draw(*engine, kLead + 1), 16, 16), kRedPx));
  EXPECT_TRUE(near(pixel(draw(*engine, kLead + 6), 16, 16), kBluePx));
  const auto stream_copies = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      n += e.path().filename().string().starts_with("kestrel_stream_");
    }
    return n;
  };
  EXPECT_EQ(stream_copies(), 1u);
  // The decoder's temporary copy of the movie goes with the engine.
  engine.reset();
  EXPECT_EQ(stream_copies(), 0u);
}

}  // namespace
}  // namespace kestrel
