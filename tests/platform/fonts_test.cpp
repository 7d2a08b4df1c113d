#include "platform/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kestrel::platform {
namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SystemFonts, ListsTheInstalledSansSerifAndCjkFonts) {
  const auto files = system_font_files();
  ASSERT_FALSE(files.empty());
  EXPECT_NE(files.front().filename().string().find("DejaVuSans"), std::string::npos) << files.front();
  EXPECT_TRUE(
      std::any_of(files.begin(), files.end(), [](const auto& f) { return f.filename() == "wqy-microhei.ttc"; }));
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::is_regular_file(f)) << f;
}

TEST(Font, MetricsCoverageAndGlyphs) {
  auto font = Font::parse(read_all("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  ASSERT_TRUE(font.has_value()) << font.error();
  EXPECT_GT(font->ascender(), 0);
  EXPECT_LT(font->descender(), 0);
  const std::uint32_t a = font->glyph_index(U'A'), v = font->glyph_index(U'V');
  EXPECT_NE(a, 0u);
  EXPECT_EQ(font->glyph_index(U'\u4E2D'), 0u);  // no CJK in this font
  EXPECT_GT(font->advance(a), 0.0f);
  EXPECT_LT(font->kerning(a, v), 0.0f);  // "AV" is kerned closer

  // 'A' at 0.02 px per unit (about 40 px high) with its origin at (10.5, 50): it stands on the
  // baseline, to the right of its origin, and its coverage is anti-aliased.
  const float scale = 0.02f;
  auto bounds = font->pixel_bounds(a, scale, 10.5f, 50.0f);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_GE(bounds->min_x, 10);
  EXPECT_EQ(bounds->max_y, 50);
  EXPECT_LT(bounds->min_y, 50 - 20);
  auto coverage = font->rasterize(a, scale, 10.5f, 50.0f);
  ASSERT_TRUE(coverage.has_value());
  EXPECT_EQ(coverage->bounds.min_x, bounds->min_x);
  EXPECT_EQ(coverage->bounds.max_y, bounds->max_y);
  ASSERT_EQ(coverage->values.size(), static_cast<std::size_t>(bounds->width() * bounds->height()));
  EXPECT_EQ(*std::max_element(coverage->values.begin(), coverage->values.end()), 255);
  const auto partial =
      std::count_if(coverage->values.begin(), coverage->values.end(), [](auto v) { return v > 0 && v < 255; });
  EXPECT_GT(partial, 20);
  // The apex of 'A' is at the top centre: the bottom row has ink at both feet, not in between.
  const auto w = static_cast<std::size_t>(bounds->width());
  const auto* bottom = &coverage->values[(static_cast<std::size_t>(bounds->height()) - 1) * w];
  EXPECT_GT(bottom[1], 0);
  EXPECT_EQ(bottom[w / 2], 0);

  EXPECT_FALSE(font->pixel_bounds(font->glyph_index(U' '), scale, 0, 0).has_value());  // no outline
}

TEST(SystemFonts, FamiliesAndStylesFindTheirBestMatchFirst) {
  struct Row {
    std::string family;
    bool bold, italic;
    const char* first;  // file name of the best match on these machines
  };
  const Row rows[] = {
      {"sans-serif", false, false, "DejaVuSans.ttf"},
      {"serif", false, false, "DejaVuSerif.ttf"},
      {"monospace", false, false, "DejaVuSansMono.ttf"},
      {"sans-serif", true, false, "DejaVuSans-Bold.ttf"},
      // A family the system does not have is substituted, never left without a font; so is a
      // name holding fontconfig's pattern syntax, which is taken as a plain name.
      {"No Such Font", false, false, nullptr},
      {"Arial:bold=true,", false, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    const auto files = system_font_files(row.family, row.bold, row.italic);
    ASSERT_FALSE(files.empty());
    if (row.first) {
      EXPECT_EQ(files.front().filename(), row.first);
    }
  }
}

// The outline of 'H' (three straight-sided parts joined: one contour of 12 straight edges) and
// of 'O' (two contours of curves), in font units with y upward.
TEST(Font, OutlinesAreContoursOfLinesAndQuadratics) {
  auto font = Font::parse(read_all("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  ASSERT_TRUE(font.has_value()) << font.error();
  EXPECT_EQ(font->units_per_em(), 2048);
  const auto h = font->outline(font->glyph_index(U'H'));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].segments.size(), 12u);
  EXPECT_TRUE(std::none_of(h[0].segments.begin(), h[0].segments.end(), [](const auto& s) { return s.curve; }));
  double top = 0;
  for (const auto& s : h[0].segments) top = std::max(top, s.to.y);
  EXPECT_NEAR(top, 1493, 1) << "cap height, above the baseline";
  const auto o = font->outline(font->glyph_index(U'O'));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_TRUE(std::any_of(o[0].segments.begin(), o[0].segments.end(), [](const auto& s) { return s.curve; }));
  EXPECT_TRUE(font->outline(font->glyph_index(U' ')).empty());
}

TEST(Font, ParseFailuresAreTexts) {
  for (const auto& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}}) {
    auto font = Font::parse(bytes);
    ASSERT_FALSE(font.has_value());
    EXPECT_FALSE(font.error().empty());
  }
}

}  // namespace
}  // namespace kestrel::platform
