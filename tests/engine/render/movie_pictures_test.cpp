// Pictures and text of real movies as the movie holds them: the root timeline drawn after some
// frames with the tessellator, the text layout and the CPU renderer (shapes with their bitmap
// fills, texts with their records' placement, bitmaps as quads), and bitmap fills on built
// shapes.

#include "engine/image/image_codec.h"
#include "engine/movie/swf_movie.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/render_test_util.h"
#include "engine/render/shape_test_util.h"
#include "engine/render/tessellator.h"
#include "engine/render/text_layout.h"
#include "support/corpus.h"
#include "support/frame_artifact.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace kestrel {
namespace {

using test::Pixel;
using test::pixel_at;

SwfMovie load_corpus(const std::string& relative) {
  const auto bytes = test::corpus_file(relative);
  auto movie = read_movie_document(bytes);
  EXPECT_TRUE(movie) << relative;
  return movie ? std::move(*movie) : SwfMovie{};
}

// The meshes of one placed character at a matrix: shapes with their fill (a bitmap fill
// textured), texts laid out, bitmaps as textured quads. Sprites and buttons are not expanded.
void collect_meshes(const SwfMovie& movie, const TextLayout& layout, const RenderNode& node,
                    std::vector<RenderShape>& out) {
  const auto it = movie.characters.find(node.character_id);
  if (it == movie.characters.end()) return;
  const Character& c = it->second;
  if (const auto* shape = c.get<Character::Shape>()) {
    if (auto mesh = tessellate_shape(*shape, node.matrix, movie.characters)) {
      mesh->color = shape_fill_color(*shape);
      out.push_back(std::move(*mesh));
    }
  } else if (const auto* text = c.get<Character::Text>()) {
    if (const auto runs = layout.layout_text(*text)) {
      for (RenderShape& glyph : TextLayout::tessellate_glyphs(*runs, node.matrix)) out.push_back(std::move(glyph));
    }
  } else if (const auto* bitmap = c.get<Character::Bitmap>()) {
    if (auto quad = bitmap_quad(*bitmap, node.matrix)) out.push_back(std::move(*quad));
  }
}

// The root display list after `frames` frames, drawn at stage size.
RenderedFrame draw_root(const SwfMovie& movie, std::size_t frames) {
  TextLayout layout;
  layout.extract_fonts(movie);
  DisplayList list;
  for (std::size_t f = 0; f < std::min(frames, movie.frames.size()); ++f) apply_frame_items(list, movie.frames[f]);
  std::vector<RenderShape> meshes;
  for (const auto& [depth, node] : list) collect_meshes(movie, layout, node, meshes);
  CpuRenderer renderer(movie.width, movie.height);
  const Rgba8& bg = movie.background;
  return renderer.render(background_word(bg.r, bg.g, bg.b, bg.a), meshes);
}

// Regression: DefineBitsJPEG3 colours are stored premultiplied by the alpha plane and came out
// too dark (13 levels on average). The movie's one picture fills its 16 × 16 stage pixel for
// pixel; over the stage's background it now matches the reference to within 2 levels on every
// pixel, and so does the stage drawn through the picture's two-triangle mesh (whose shared
// diagonal was blended twice while the rasteriser covered shared edges from both sides).
TEST(MoviePictures, JpegWithAlphaMatchesItsReferencePicture) {
  const SwfMovie movie = load_corpus("swf/swfdec/test/image/image-jpeg-alpha.swf");
  const auto png = test::corpus_file("swf/swfdec/test/image/image-jpeg-alpha.swf.png");
  const auto reference = image::decode_image(png, image::DecodeLimits{});
  ASSERT_TRUE(reference);
  const Character::Bitmap* bitmap = nullptr;
  for (const auto& [id, c] : movie.characters) {
    if (const auto* b = c.get<Character::Bitmap>()) bitmap = b;
  }
  ASSERT_NE(bitmap, nullptr);
  ASSERT_EQ(bitmap->width, reference->width);
  ASSERT_EQ(bitmap->height, reference->height);
  // Source over the opaque background, as the renderers blend a translucent texel.
  const Rgba8& bg = movie.background;
  ASSERT_EQ(bg.a, 255);
  RenderedFrame picture;
  picture.width = bitmap->width;
  picture.height = bitmap->height;
  const std::span<const std::uint8_t> texels = bitmap->rgba();
  for (std::size_t i = 0; i + 4 <= texels.size(); i += 4) {
    const unsigned a = texels[i + 3];
    for (const auto& [c, d] : {std::pair{texels[i], bg.r}, {texels[i + 1], bg.g}, {texels[i + 2], bg.b}}) {
      picture.rgba.push_back(static_cast<std::uint8_t>((c * a + d * (255 - a)) / 255));
    }
    picture.rgba.push_back(255);
  }
  const auto worst = [&](const RenderedFrame& frame) {
    int w = 0;
    for (std::size_t i = 0; i < frame.rgba.size(); ++i)
      w = std::max(w, std::abs(int{frame.rgba[i]} - int{reference->rgba[i]}));
    return w;
  };
  EXPECT_LE(worst(picture), 2);
  test::save_frame_if_failed(picture, "image-jpeg-alpha");
  const RenderedFrame stage = draw_root(movie, 10);
  ASSERT_EQ(stage.rgba.size(), reference->rgba.size());
  EXPECT_LE(worst(stage), 2);
  test::save_frame_if_failed(stage, "image-jpeg-alpha-stage");
}

// Regression: a DefineBits that needs the movie's JPEGTables gave no picture.
TEST(MoviePictures, DefineBitsDecodesWithTheMoviesTables) {
  const SwfMovie movie = load_corpus("swf/gnash/testsuite/samples/test.swf");
  const Character::Bitmap* bitmap = nullptr;
  for (const auto& [id, c] : movie.characters) {
    if (const auto* b = c.get<Character::Bitmap>()) bitmap = b;
  }
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->width, 720u);
  EXPECT_EQ(bitmap->height, 480u);
  EXPECT_EQ(bitmap->rgba().size(), 720u * 480 * 4);
}

// The bounds of every vertex of some meshes, in output pixels.
struct Box {
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  void add(const RenderShape& mesh) {
    for (const Vertex& v : mesh.vertices) {
      x0 = std::min(x0, v.position.x), y0 = std::min(y0, v.position.y);
      x1 = std::max(x1, v.position.x), y1 = std::max(y1, v.position.y);
    }
  }
  bool inside(const Character::Text::Bounds& b, float slack) const {
    return x0 >= b.x - slack && y0 >= b.y - slack && x1 <= b.x + b.width + slack && y1 <= b.y + b.height + slack;
  }
};

std::vector<const Character::Text*> static_texts(const SwfMovie& movie) {
  std::vector<const Character::Text*> texts;
  for (const auto& [id, c] : movie.characters) {
    if (const auto* t = c.get<Character::Text>(); t && !t->is_edit_text) texts.push_back(t);
  }
  std::ranges::sort(texts, {}, &Character::Text::id);
  return texts;
}

// Regression: DefineFont (version 1) fonts were kept without glyphs, so their texts drew nothing
// ("0/N glyphs matched"); every glyph entry now finds its glyph, and texts lie in their bounds.
TEST(MoviePictures, StaticTextsFindTheirGlyphsAndStayInTheirBounds) {
  struct Row {
    const char* movie;
    bool check_bounds;
  };
  const Row rows[] = {
      {"swf/gnash/testsuite/samples/car_smash.swf", false},
      {"swf/transform-swf/test/data/swf/error/lines.swf", false},
      {"swf/gnash/testsuite/movies.all/tic_tac2.swf", true},
      {"swf/shumway/test/swfs/acid/acid-text-6.swf", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.movie);
    const SwfMovie movie = load_corpus(row.movie);
    TextLayout layout;
    layout.extract_fonts(movie);
    const auto texts = static_texts(movie);
    ASSERT_FALSE(texts.empty());
    for (const Character::Text* text : texts) {
      SCOPED_TRACE(testing::Message() << "text " << text->id);
      const auto runs = layout.layout_text(*text);
      ASSERT_TRUE(runs);
      EXPECT_EQ(runs->size(), text->codes.size()) << "every glyph entry finds its glyph";
      if (!row.check_bounds) continue;
      Box box;
      for (const RenderShape& glyph : TextLayout::tessellate_glyphs(*runs, swf::Matrix{})) box.add(glyph);
      // Text bounds are those of the glyphs' own boxes; a pixel of slack covers rounding.
      EXPECT_TRUE(box.inside(text->bounds, 1.0f))
          << box.x0 << "," << box.y0 << " " << box.x1 << "," << box.y1 << " in " << text->bounds.x << ","
          << text->bounds.y << " " << text->bounds.width << "x" << text->bounds.height;
    }
  }
}

// Regression: multi-line static text landed on one line. Each of acid-text-6's texts keeps its
// lines one above the other, every line inside the text's bounds.
TEST(MoviePictures, MultiLineTextKeepsItsLinesApart) {
  const SwfMovie movie = load_corpus("swf/shumway/test/swfs/acid/acid-text-6.swf");
  TextLayout layout;
  layout.extract_fonts(movie);
  std::size_t lines_seen = 0;
  for (const Character::Text* text : static_texts(movie)) {
    SCOPED_TRACE(testing::Message() << "text " << text->id);
    const auto runs = layout.layout_text(*text);
    ASSERT_TRUE(runs);
    // One box per baseline, top line first.
    std::map<float, Box> lines;
    for (const GlyphRun& run : *runs) {
      for (const RenderShape& glyph : TextLayout::tessellate_glyphs({&run, 1}, swf::Matrix{})) lines[run.y].add(glyph);
    }
    const Box* above = nullptr;
    for (const auto& [baseline, box] : lines) {
      EXPECT_TRUE(box.inside(text->bounds, 1.0f)) << "line at " << baseline;
      if (above) {
        EXPECT_LE(above->y1, box.y0 + 1.0f) << "line at " << baseline << " lies below the one before";
      }
      above = &box;
    }
    lines_seen += lines.size();
  }
  EXPECT_GE(lines_seen, 4u);
  test::save_frame_if_failed(draw_root(movie, 1), "acid-text-6");
}

// A 2 × 2 bitmap of four colours and a 16 × 16 px rectangle filled with it, each bitmap pixel
// 4 px wide from (2, 2) on: the clipped fill holds its edge texels beyond the picture, the
// repeating fill starts it again every 8 px.
TEST(MoviePictures, BitmapFilledRectangleOnTheCpuRenderer) {
  constexpr Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kYellow{255, 255, 0, 255};
  std::vector<std::uint8_t> rgba;
  for (const Pixel& p : {kRed, kGreen, kBlue, kYellow}) rgba.insert(rgba.end(), p.begin(), p.end());
  SwfMovie movie;
  movie.characters.emplace(7, Character{Character::Bitmap{share_pixels(std::move(rgba)), 2, 2, 7}});

  struct Row {
    const char* name;
    swf::FillType type;
    std::vector<std::pair<Vec2, Pixel>> samples;  // output pixel → colour
  };
  const std::vector<Row> rows = {
      {"clipped",
       swf::FillType::ClippedBitmap,
       {{{3, 3}, kRed},
        {{7, 3}, kGreen},
        {{3, 7}, kBlue},
        {{7, 7}, kYellow},
        {{13, 3}, kGreen},
        {{13, 13}, kYellow},
        {{0, 0}, kRed},
        {{0, 13}, kBlue}}},
      {"repeating",
       swf::FillType::RepeatingBitmap,
       {{{3, 3}, kRed},
        {{7, 3}, kGreen},
        {{3, 7}, kBlue},
        {{7, 7}, kYellow},
        {{11, 3}, kRed},
        {{15, 11}, kGreen},
        {{11, 11}, kRed},
        {{0, 0}, kYellow},
        {{1, 5}, kGreen}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Character::Shape shape;
    shape.id = 1;
    shape.records = test::square_records(0, 0, 16 * 20);
    swf::FillStyle fill;
    fill.type = row.type;
    fill.bitmap_id = 7;
    // Bitmap pixels to twips: 4 px (80 twips) per bitmap pixel, the picture's corner at (2, 2) px.
    fill.matrix = {80 * 65536, 0, 0, 80 * 65536, 40, 40};
    shape.fill_styles = {fill};
    auto mesh = tessellate_shape(shape, swf::Matrix{}, movie.characters);
    ASSERT_TRUE(mesh);
    ASSERT_TRUE(mesh->texture);
    EXPECT_EQ(mesh->texture->repeat, row.type == swf::FillType::RepeatingBitmap);
    EXPECT_EQ(mesh->texture->pixels, movie.characters.at(7).get<Character::Bitmap>()->pixels)
        << "the mesh shares the bitmap's pixels";
    CpuRenderer renderer(16, 16);
    const RenderedFrame frame = renderer.render(test::word({255, 255, 255, 255}), {&*mesh, 1});
    for (const auto& [at, colour] : row.samples) {
      SCOPED_TRACE(testing::Message() << "at " << at.x << "," << at.y);
      EXPECT_EQ(pixel_at(frame, static_cast<std::uint32_t>(at.x), static_cast<std::uint32_t>(at.y)), colour);
    }
    test::save_frame_if_failed(frame, row.name);
  }

  // A bitmap the dictionary does not hold leaves the shape flat grey, as before.
  Character::Shape missing;
  missing.records = test::square_records(0, 0, 320);
  swf::FillStyle fill;
  fill.type = swf::FillType::ClippedBitmap;
  fill.bitmap_id = 8;
  missing.fill_styles = {fill};
  const auto grey = tessellate_shape(missing, swf::Matrix{}, movie.characters);
  ASSERT_TRUE(grey);
  EXPECT_FALSE(grey->texture);
  EXPECT_EQ(grey->vertices[0].color, kGrey);
}

// Regression: bitmap fills were drawn flat grey, so every frame of vnc2swf.swf was a grey field.
TEST(MoviePictures, ScreenRecordingFramesShowTheirPictures) {
  const SwfMovie movie = load_corpus("swf/gnash/testsuite/movies.all/vnc2swf.swf");
  ASSERT_FALSE(movie.frames.empty());
  for (const std::size_t frames : {std::size_t{1}, movie.frames.size() / 2, movie.frames.size()}) {
    SCOPED_TRACE(testing::Message() << "after " << frames << " frames");
    const RenderedFrame frame = draw_root(movie, frames);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 4 <= frame.rgba.size(); i += 4) {
      colours.insert(background_word(frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2], frame.rgba[i + 3]));
    }
    EXPECT_GT(colours.size(), 16u);
    EXPECT_FALSE(colours.contains(background_word(127, 127, 127, 255)) && colours.size() < 3);
    test::save_frame_if_failed(frame, "vnc2swf");
  }
}

}  // namespace
}  // namespace kestrel
