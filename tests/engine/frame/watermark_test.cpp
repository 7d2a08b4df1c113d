/*
 * Checks how picture and text watermarks become RGBA overlays and how an overlay is blended into a
 * frame. The preparing calls take a config and the frame size and return either an error or an
 * overlay with its pixels, size, corner position and opacity; the tests read these fields directly
 * and match errors by the start of their displayed text. Log lines are checked through a capture
 * that has to exist before the call it observes. The triangle resize and the blending are also
 * tested alone on hand-made pixels. The text tests need two fonts installed at fixed system paths.
 */
#include "engine/frame/watermark.h"

#include "base/log.h"
#include "engine/image/image_codec.h"
#include "engine/image/image_resize.h"
#include "support/image_fixtures.h"
#include "support/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path kMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// The size is part of the file name, so pictures of different sizes can share one folder, and
// writing the same size again just replaces an identical picture. A failed save is recorded as a
// test failure but does not stop the caller, which still gets the path.
fs::path write_solid_png(const fs::path& dir, std::uint32_t w, std::uint32_t h) {
  const fs::path path = dir / fmt::format("wm_{}x{}.png", w, h);
  // Widening w first makes the whole product std::size_t, so a large picture cannot wrap in 32-bit
  // arithmetic.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 10, px[i + 1] = 20, px[i + 2] = 30, px[i + 3] = 255;
  EXPECT_TRUE(image::save_png(path, px, w, h).has_value());
  return path;
}

TEST(ImageWatermark, SizingAndPlacement) {
  test::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Inputs come first and expected values after them: iw × ih is the picture, fw × fh the frame,
  // and w, h, x, y the overlay that should come out.
  struct Row {
    std::uint32_t iw, ih;
    float scale, opacity;
    WatermarkPosition position;
    std::uint32_t fw, fh;
    std::uint32_t w, h;
    std::int32_t x, y;
    float expected_opacity;
  };
  // A margin of 10 pixels is kept on each side, so the first row may be 1280 - 20 = 1260 wide,
  // which makes it 1260 · 1000 / 4000 = 315 high with its corner at x = 1280 - 1260 - 10 = 10 and
  // y = 720 - 315 - 10 = 395. In the 16 × 16 frame x would be 16 - 8 - 10 = -2 and is raised to 0.
  // A centred position rounds down: (1921 - 100) / 2 = 910.5 gives 910.
  const Row rows[] = {
      {4000, 1000, 1.0f, 0.5f, WatermarkPosition::BottomRight, 1280, 720, 1260, 315, 10, 395, 0.5f},
      {100, 100, 0.01f, 1.0f, WatermarkPosition::TopLeft, 1280, 720, 8, 5, 10, 10, 1.0f},  // scale raised to 0.05
      {100, 100, 1.0f, 1.0f, WatermarkPosition::BottomRight, 16, 16, 8, 1, 0, 5, 1.0f},    // at most 8 × 1
      {100, 50, 1.0f, 1.0f, WatermarkPosition::Center, 1921, 1080, 100, 50, 910, 515, 1.0f},
      {100, 50, 1.0f, 1.0f, WatermarkPosition::TopRight, 640, 360, 100, 50, 530, 10, 1.0f},
      {100, 50, 1.0f, 1.0f, WatermarkPosition::BottomLeft, 640, 360, 100, 50, 10, 300, 1.0f},
      {1280, 2720, 1.0f, 1.0f, WatermarkPosition::TopLeft, 660, 360, 160, 340, 10, 10, 1.0f},  // then height-bound
      {100, 100, 2.0f, 7.0f, WatermarkPosition::TopLeft, 640, 360, 100, 100, 10, 10, 1.0f},    // clamped to 1
      {100, 100, nan, nan, WatermarkPosition::TopLeft, 640, 360, 8, 5, 10, 10, 0.0f},          // NaN: lower bounds
      {100, 100, inf, -inf, WatermarkPosition::TopLeft, 640, 360, 100, 100, 10, 10, 0.0f},
      {100, 100, -inf, inf, WatermarkPosition::TopLeft, 640, 360, 8, 5, 10, 10, 1.0f},
  };
  // Width and height have different floors: a scale of 0.05 turns 100 × 100 into 5 × 5, yet the
  // rows expect 8 × 5. The tall picture is limited twice, first to 640 × 1360 by the frame's width
  // and then to 160 × 340 by its height.
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{}x{} scale {} on {}x{}", r.iw, r.ih, r.scale, r.fw, r.fh));
    // The config takes opacity before scale, while Row lists scale before opacity. Both are
    // floats, so swapping them would compile without complaint.
    const WatermarkConfig config{write_solid_png(dir.path(), r.iw, r.ih), r.position, r.opacity, r.scale};
    auto overlay = prepare_image_watermark(config, r.fw, r.fh);
    ASSERT_TRUE(overlay.has_value()) << overlay.error().display();
    EXPECT_EQ(overlay->width, r.w);
    EXPECT_EQ(overlay->height, r.h);
    EXPECT_EQ(overlay->x, r.x);
    EXPECT_EQ(overlay->y, r.y);
    EXPECT_EQ(overlay->opacity, r.expected_opacity);
    // This has to be an assertion that ends the test, because the next lines index into the
    // buffer.
    ASSERT_EQ(overlay->rgba.size(), std::size_t{r.w} * r.h * 4);
    EXPECT_EQ(overlay->rgba[0], 10);  // a solid picture stays solid through the filter
    EXPECT_EQ(overlay->rgba[3], 255);
  }

  // The capture starts after the loop because the first row uses the same picture, frame and
  // settings. Started earlier, it would hold the same log line twice and the count of one would
  // fail.
  log::Capture capture;
  const WatermarkConfig config{write_solid_png(dir.path(), 4000, 1000), WatermarkPosition::BottomRight, 0.5f, 1.0f};
  ASSERT_TRUE(prepare_image_watermark(config, 1280, 720).has_value());
  EXPECT_EQ(capture.count(log::Level::Info, "[Watermark] image 1260x315 at (10, 395), opacity=50%"), 1u);
}

TEST(ImageWatermark, Failures) {
  test::TempDir dir;
  const fs::path missing = dir.path() / "missing.png";
  const fs::path garbage = dir.path() / "garbage.png";
  const fs::path huge = dir.path() / "huge.png";
  const fs::path unknown = dir.path() / "mark.dat";
  // Both text files hold the same words and differ in their names. With the extension .dat nothing
  // identifies a format, so that row expects its own message.
  std::ofstream(garbage) << "not a picture";
  std::ofstream(unknown) << "not a picture";
  const auto huge_png = test::png_declaring_size(60000, 60000);
  std::ofstream(huge, std::ios::binary)
      .write(reinterpret_cast<const char*>(huge_png.data()), static_cast<std::streamsize>(huge_png.size()));
  // Regression: a FIFO blocked the run for good and a link to /dev/zero was read without end.
  const fs::path fifo = dir.path() / "fifo.png";
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The path must
  // therefore be recognised as not a regular file before a blocking open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero.png";
  fs::create_symlink("/dev/zero", zero);
  // A sparse 3 GiB file is refused by its size, before it is read.
  const fs::path vast = dir.path() / "vast.png";
  std::ofstream(vast, std::ios::binary)
      .write(reinterpret_cast<const char*>(huge_png.data()), static_cast<std::streamsize>(huge_png.size()));
  // The ull suffix matters, since 3 << 30 does not fit in an int. The result, 3221225472, is the
  // byte count expected in the message. The file begins with the same bytes as huge.png, so
  // getting the size message rather than the dimensions message shows which check comes first.
  fs::resize_file(vast, 3ull << 30);

  // Only the start of the message is fixed. The garbage row stops after the colon, which leaves
  // the wording of the decoder's own complaint open.
  struct Row {
    fs::path path;
    std::string prefix;
  };
  const Row rows[] = {
      {missing, "Pipeline error: Watermark image not found: " + missing.string()},
      {garbage, "Pipeline error: Failed to load watermark " + garbage.string() + ": "},
      {huge,
       "Pipeline error: Failed to load watermark " + huge.string() + ": Image dimensions 60000x60000 exceed the limit"},
      {unknown,
       "Pipeline error: Failed to load watermark " + unknown.string() + ": The image format could not be determined"},
      {dir.path(), "Pipeline error: Failed to load watermark " + dir.path().string() + ": not a regular file"},
      {fifo, "Pipeline error: Failed to load watermark " + fifo.string() + ": not a regular file"},
      {zero, "Pipeline error: Failed to load watermark " + zero.string() + ": not a regular file"},
      {vast, "Pipeline error: Failed to load watermark " + vast.string() +
                 ": file too large: 3221225472 bytes, at most 1073741824 bytes allowed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path.string());
    auto overlay = prepare_image_watermark({r.path, WatermarkPosition::TopLeft, 1.0f, 1.0f}, 640, 360);
    ASSERT_FALSE(overlay.has_value());
    EXPECT_EQ(overlay.error().kind(), AppError::Kind::Pipeline);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that the message begins with the prefix.
    EXPECT_EQ(overlay.error().display().rfind(r.prefix, 0), 0u) << overlay.error().display();
  }
}

TEST(ResizeTriangle, SupportWidensWhenShrinking) {
  // One-pixel black and white columns: every output pixel of a 4× reduction averages 4 columns.
  std::vector<std::uint8_t> stripes(64 * 4 * 4);
  // The colour depends on the column p % 64 alone, so the four rows are equal and shrinking the
  // height to 1 changes nothing.
  for (std::size_t p = 0; p < 64 * 4; ++p) {
    const std::uint8_t v = (p % 64) % 2 ? 255 : 0;
    stripes[p * 4] = stripes[p * 4 + 1] = stripes[p * 4 + 2] = v;
    stripes[p * 4 + 3] = 255;
  }
  const auto out = resize_triangle(stripes, 64, 4, 16, 1);
  // The first and last output pixels are left out because the filter's window is cut off at the
  // picture's edge there, which shifts the balance between black and white.
  for (std::size_t x = 1; x < 15; ++x) {
    SCOPED_TRACE(x);
    // Equal weights of 0 and 255 average to 127.5. A filter that kept its narrow support would
    // pick single columns and land far from the middle.
    EXPECT_NEAR(out[x * 4], 128, 2);
    EXPECT_EQ(out[x * 4 + 3], 255);
  }
}

TEST(ResizeTriangle, TransparentPixelsLendNoColour) {
  // White opaque pixels beside transparent black ones: edges get less alpha, not grey.
  std::vector<std::uint8_t> px(8 * 1 * 4, 0);
  for (int x = 4; x < 8; ++x) px[x * 4] = px[x * 4 + 1] = px[x * 4 + 2] = px[x * 4 + 3] = 255;
  // Going from 8 to 3 columns, the middle output pixel covers source columns from about 2.7 to
  // 5.3, so it mixes both halves. Its alpha must lie strictly between 0 and 255 while its colour
  // stays white, which requires weighting colours by alpha.
  const auto out = resize_triangle(px, 8, 1, 3, 1);
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE(x);
    // A fully transparent result has no visible colour, so nothing is asked of its colour bytes.
    if (out[x * 4 + 3] != 0) {
      EXPECT_EQ(out[x * 4], 255);
    }
  }
  EXPECT_GT(out[1 * 4 + 3], 0);
  EXPECT_LT(out[1 * 4 + 3], 255);
}

TEST(WatermarkOverlayApply, BlendsColoursKeepsAlphaAndClips) {
  // 2 × 2 overlay: opaque red, half-transparent green, alpha 1, transparent.
  WatermarkOverlay overlay{{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 1, 9, 9, 9, 0}, 2, 2, 1, 1, 1.0f};
  // Builds a fresh 3 × 3 frame for each case, since apply changes it in place. Alpha 40 is neither
  // 0 nor 255, so overwriting it with a usual value would show.
  auto frame = [] {
    std::vector<std::uint8_t> f(3 * 3 * 4);
    for (std::size_t i = 0; i < f.size(); i += 4) f[i] = 100, f[i + 1] = 100, f[i + 2] = 100, f[i + 3] = 40;
    return f;
  };
  auto px = [](const std::vector<std::uint8_t>& f, int x, int y) {
    return std::vector<std::uint8_t>(f.begin() + (y * 3 + x) * 4, f.begin() + (y * 3 + x) * 4 + 4);
  };
  using P = std::vector<std::uint8_t>;

  auto f = frame();
  overlay.apply(f, 3, 3);
  EXPECT_EQ(px(f, 1, 1), (P{255, 0, 0, 40}));      // opaque: colour replaced, alpha kept
  EXPECT_EQ(px(f, 2, 1), (P{50, 178, 50, 40}));    // a = 128/255: 100·(1-a) + 255·a = 177.8
  EXPECT_EQ(px(f, 1, 2), (P{100, 100, 101, 40}));  // alpha 1 at opacity 1 still blends: 100.6
  EXPECT_EQ(px(f, 0, 0), (P{100, 100, 100, 40}));

  overlay.opacity = 0.2f;  // alpha 1: a ≈ 0.0008, skipped
  f = frame();
  overlay.apply(f, 3, 3);
  EXPECT_EQ(px(f, 1, 2), (P{100, 100, 100, 40}));
  // At opacity 0.2 the opaque red pixel has a = 0.2: red is 100 · 0.8 + 255 · 0.2 = 131, and the
  // other two channels are 100 · 0.8 = 80.
  EXPECT_EQ(px(f, 1, 1), (P{131, 80, 80, 40}));

  // NaN must leave the frame alone just as zero and negative values do, although a plain test for
  // opacity <= 0 is false for NaN.
  for (float opacity : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(opacity);
    overlay.opacity = opacity;
    f = frame();
    overlay.apply(f, 3, 3);
    EXPECT_EQ(f, frame());
  }

  // Partly outside on every side: only the overlapping pixels change, nothing is written outside.
  overlay.opacity = 1.0f;
  // At (-1, -1) the overlay's last pixel, the transparent one, lands on frame pixel (0, 0). At (2,
  // 2) its first pixel, opaque red, lands on the frame's last. The other two positions miss the
  // frame entirely.
  for (auto [x, y] : {std::pair{-1, -1}, std::pair{2, 2}, std::pair{-5, 0}, std::pair{0, 7}}) {
    SCOPED_TRACE(fmt::format("({}, {})", x, y));
    overlay.x = x, overlay.y = y;
    f = frame();
    overlay.apply(f, 3, 3);
    if (x == -1) {
      EXPECT_EQ(px(f, 0, 0), (P{100, 100, 100, 40}));  // the overlay's transparent corner
    } else if (x == 2) {
      EXPECT_EQ(px(f, 2, 2), (P{255, 0, 0, 40}));
    } else {
      EXPECT_EQ(f, frame());
    }
  }
  // The buffer is one byte short of 3 × 3 RGBA. The overlay lies inside the frame at full opacity,
  // so the unchanged bytes show that apply refuses a buffer of the wrong size as a whole.
  std::vector<std::uint8_t> short_frame(3 * 3 * 4 - 1, 7);
  overlay.x = overlay.y = 0;
  overlay.apply(short_frame, 3, 3);
  EXPECT_EQ(short_frame, std::vector<std::uint8_t>(3 * 3 * 4 - 1, 7));
}

// Pure green for the fill and pure blue for the outline let a test tell from a pixel's colour
// which of the two drew it.
TextWatermarkConfig text_config(std::string text, std::uint32_t size = 24) {
  return {std::move(text), WatermarkPosition::TopLeft, 1.0f, size, "#00FF00", "#0000FF"};
}

// The order counts, because the first font that covers the text is taken. This list copies the two
// paths above it and so has to stay below them in the file.
const std::vector<fs::path> kTestFonts = {kDejaVu, kMicroHei};

TEST(TextWatermark, FillRingAndPadding) {
  struct Row {
    std::uint32_t font_size;
    int ring, pad;
  };
  for (const Row& r : {Row{4, 1, 5}, Row{24, 1, 5}, Row{80, 3, 7}, Row{1000, 8, 12}}) {
    SCOPED_TRACE(r.font_size);
    auto overlay = render_text_watermark(text_config("Hg!", r.font_size), 1920, 1080, kTestFonts);
    ASSERT_TRUE(overlay.has_value()) << overlay.error().display();
    const auto& o = *overlay;
    std::set<std::uint8_t> fill_alphas;
    std::size_t ring_pixels = 0;
    std::uint32_t min_x = o.width, min_y = o.height, max_x = 0, max_y = 0;
    for (std::uint32_t y = 0; y < o.height; ++y) {
      for (std::uint32_t x = 0; x < o.width; ++x) {
        // Outline pixels carry one fixed alpha of 220, whereas fill pixels vary with
        // anti-aliasing. A visible pixel that is neither, such as a very faint fill pixel with
        // alpha 31 or less, fails the test.
        const std::uint8_t* p = &o.rgba[(std::size_t{y} * o.width + x) * 4];
        if (p[3] == 0) continue;
        min_x = std::min(min_x, x), min_y = std::min(min_y, y), max_x = std::max(max_x, x), max_y = std::max(max_y, y);
        const bool is_ring = p[0] == 0 && p[1] == 0 && p[2] == 255 && p[3] == 220;
        const bool is_fill = p[0] == 0 && p[1] == 255 && p[2] == 0 && p[3] > 31;
        ASSERT_TRUE(is_ring || is_fill) << x << "," << y;
        if (is_ring) ++ring_pixels;
        else fill_alphas.insert(p[3]);
      }
    }
    EXPECT_GT(ring_pixels, 0u);
    EXPECT_GT(fill_alphas.size(), 5u);  // anti-aliased edges
    // The drawing keeps pad - ring pixels clear on every side, and the ring reaches that far.
    const std::uint32_t clear = static_cast<std::uint32_t>(r.pad - r.ring);
    EXPECT_GE(min_x, clear);
    EXPECT_LE(min_x, clear + 1);
    EXPECT_GE(min_y, clear);
    EXPECT_LE(min_y, clear + 1);
    EXPECT_LE(max_x, o.width - 1 - clear);
    EXPECT_LE(max_y, o.height - 1 - clear);
  }
}

TEST(TextWatermark, ChineseTextUsesAFontWithItsGlyphs) {
  log::Capture capture;
  auto chinese = render_text_watermark(text_config("中文水印测试", 32), 1280, 720, kTestFonts);
  ASSERT_TRUE(chinese.has_value()) << chinese.error().display();
  EXPECT_EQ(capture.count(log::Level::Info, "[Watermark] Using font " + kMicroHei.string()), 1u);
  std::set<std::uint8_t> alphas;
  // Starting at 3 and stepping by 4 visits the alpha bytes. Many distinct values point to real
  // curved strokes, which plain boxes would not give.
  for (std::size_t i = 3; i < chinese->rgba.size(); i += 4) alphas.insert(chinese->rgba[i]);
  EXPECT_GT(alphas.size(), 40u);

  // Drawn with the first font alone, the same text is missing-glyph boxes: a different picture.
  const std::vector<fs::path> dejavu_only = {kDejaVu};
  auto boxes = render_text_watermark(text_config("中文水印测试", 32), 1280, 720, dejavu_only);
  ASSERT_TRUE(boxes.has_value());
  EXPECT_NE(boxes->rgba, chinese->rgba);

  // Latin text stays with the first font that has its glyphs.
  capture.clear();
  // The capture is emptied first, so that the count below covers this call and not the DejaVu
  // rendering just before it.
  ASSERT_TRUE(render_text_watermark(text_config("Latin"), 1280, 720, kTestFonts).has_value());
  EXPECT_EQ(capture.count(log::Level::Info, "[Watermark] Using font " + kDejaVu.string()), 1u);
}

TEST(TextWatermark, SystemFontsDrawChineseText) {
  log::Capture capture;
  // No font list is passed, so the search falls to the fonts of the system. The result depends on
  // the machine: a font with wqy in its path must be the one chosen.
  auto overlay = render_text_watermark(text_config("水印"), 1280, 720);
  ASSERT_TRUE(overlay.has_value()) << overlay.error().display();
  const auto used = capture.find(log::Level::Info, "[Watermark] Using font ");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_NE(used[0].message.find("wqy"), std::string::npos) << used[0].message;
}

TEST(TextWatermark, LogLineColoursAndTrimming) {
  log::Capture capture;
  // The text has blanks on both ends and the colour is a name instead of a hex value. The log
  // repeats the name as given, but the pixels get the default fill of 255, 51, 51.
  TextWatermarkConfig config{"  Hi \t", WatermarkPosition::BottomRight, 0.75f, 20, "red", "#FFFFFF"};
  auto overlay = render_text_watermark(config, 1280, 720, kTestFonts);
  ASSERT_TRUE(overlay.has_value());
  const std::string expected =
      fmt::format("[Watermark] text \"Hi\" {}x{} at ({}, {}), color=red, outline=#FFFFFF, opacity=75%", overlay->width,
                  overlay->height, overlay->x, overlay->y);
  EXPECT_EQ(capture.count(log::Level::Info, expected), 1u);
  EXPECT_EQ(overlay->x, static_cast<std::int32_t>(1280 - overlay->width - 10));
  EXPECT_EQ(overlay->y, static_cast<std::int32_t>(720 - overlay->height - 10));
  bool has_default_fill = false;
  for (std::size_t i = 0; i < overlay->rgba.size(); i += 4) {
    // Skipping alpha 220 leaves out the white outline. This works at opacity 0.75 because the
    // pixels hold their alpha before opacity, which the overlay keeps separately.
    if (overlay->rgba[i + 3] > 31 && overlay->rgba[i + 3] != 220) {
      EXPECT_EQ(overlay->rgba[i], 255);
      EXPECT_EQ(overlay->rgba[i + 1], 51);
      EXPECT_EQ(overlay->rgba[i + 2], 51);
      has_default_fill = true;
    }
  }
  EXPECT_TRUE(has_default_fill);
}

TEST(TextWatermark, GlyphsWithoutOutlineGiveTheFallbackBox) {
  // A zero-width space is not trimmed like an ordinary blank, so the text does not count as empty.
  // With nothing to draw, the result is a transparent box and not an error.
  auto overlay = render_text_watermark(text_config("\u200B", 20), 1280, 720, kTestFonts);
  ASSERT_TRUE(overlay.has_value()) << overlay.error().display();
  EXPECT_EQ(overlay->width, 30u);
  EXPECT_EQ(overlay->height, 30u);
  EXPECT_EQ(overlay->rgba, std::vector<std::uint8_t>(30 * 30 * 4, 0));
}

TEST(TextWatermark, Failures) {
  test::TempDir dir;
  const fs::path not_a_font = dir.path() / "broken.ttf";
  const fs::path empty = dir.path() / "empty.ttf";
  std::ofstream(not_a_font) << "no font here";
  // The braces are needed: with parentheses this line would declare a variable called empty
  // instead of creating the file.
  std::ofstream{empty};
  struct Row {
    std::string text;
    std::vector<fs::path> fonts;
    std::string display;
  };
  // Missing and empty files count as having no font at all, while a file with content that cannot
  // be parsed gives the parse error. A bad file early in the list does not stop a later usable
  // font from being chosen.
  const Row rows[] = {
      {" \t\u3000 ", kTestFonts, "Pipeline error: Text watermark is empty"},
      {"Hi", {}, "Pipeline error: No system font found for text watermark"},
      {"Hi", {dir.path() / "missing.ttf", empty}, "Pipeline error: No system font found for text watermark"},
      {"Hi", {empty, not_a_font, kDejaVu}, ""},  // a font that parses and covers the text wins
      {"Hi", {not_a_font}, "Pipeline error: Failed to parse font: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text + " / " + std::to_string(r.fonts.size()));
    auto overlay = render_text_watermark(text_config(r.text), 640, 360, r.fonts);
    // An empty expected text marks the row that should succeed.
    if (r.display.empty()) {
      EXPECT_TRUE(overlay.has_value());
      continue;
    }
    ASSERT_FALSE(overlay.has_value());
    EXPECT_EQ(overlay.error().display().rfind(r.display, 0), 0u) << overlay.error().display();
  }
}

}  // namespace
}  // namespace kestrel
