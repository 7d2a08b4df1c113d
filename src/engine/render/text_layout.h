#pragma once
// Text layout: static and edit text drawn with the outlines of the movie's own embedded fonts.
// Fonts are turned into glyph tables once per movie; each time a text is drawn its glyphs are
// placed on one line from the text's local origin and tessellated into meshes (not cached).
//
// Units: advances, kerning and pen positions are in font units of a 1024-unit em square, so one
// em becomes the text size. DefineFont3 fonts, whose outlines and metrics use an em square 20
// times larger, are brought to that square when they are extracted (metrics) and when their
// glyphs are tessellated (outlines).

#include "engine/movie/swf_movie.h"
#include "engine/render/render_mesh.h"
#include "swf/records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel {

struct Glyph {
  // The outline: the glyph's records, no styles, id 0, even-odd rule.
  Character::Shape shape;
  // Font units; 512 when the font carries no advance for the glyph.
  float advance = 512.0f;
  std::uint16_t font_id = 0;
  // The character code the glyph is stored under (its glyph index when the font has no code
  // for it).
  std::uint16_t code = 0;
  // Font units per outline unit: 1, or 1/20 for DefineFont3 outlines.
  float outline_scale = 1.0f;
  // The outline's bounding box, font units from the pen on the baseline (y grows downwards),
  // control points included, so that it holds every point the outline's mesh can reach; set by
  // measure_outline.
  float left = 0, top = 0, right = 0, bottom = 0;
};

// Sets the glyph's bounding box from its outline and outline scale.
void measure_outline(Glyph& glyph);

struct FontData {
  std::vector<Glyph> glyphs;  // glyph-index order
  // The font's kerning: the first adjustment (font units) of each pair of codes, by
  // left << 16 | right. A text looks a pair up for every glyph, and a font may carry tens of
  // thousands of them.
  std::unordered_map<std::uint32_t, std::int32_t> kerning_by_pair;
  // Glyph for each character code; where codes repeat, the later glyph.
  std::map<std::uint16_t, Glyph> glyph_by_code;
  float ascent = 800.0f;   // font units
  float descent = 200.0f;  // font units, below the baseline
  std::uint16_t font_id = 0;
  bool has_layout = false;
};

// Measures the glyph (measure_outline) and stores it, under its code and in glyph-index order.
void add_glyph(FontData& data, Glyph glyph);

// One placed glyph.
struct GlyphRun {
  Glyph glyph;
  Color color;
  float x = 0;     // pen position, font units, rounded to the snap grid
  float y = 0;     // baseline, twips below the text's origin
  float size = 0;  // text size, twips (the size of one em)
  // Static text: the DefineText matrix, from the text's space to the character's, applied
  // before the placement; identity for edit text.
  swf::Matrix text_matrix;
};

class TextLayout {
 public:
  // Fonts by character id. Ordered, so that the font chosen for a text that names none and the
  // diagnostics are the same on every run.
  std::map<std::uint16_t, FontData> fonts;
  // System fonts standing in for the fonts edit texts name but the movie does not embed with
  // outlines, by request key (device_fonts.h), and the key each such text is drawn with.
  std::map<std::string, FontData> device_fonts;
  std::map<std::uint16_t, std::string> device_font_of_text;
  // Glyph x positions are rounded to multiples of 1 / snap_scale.
  float snap_scale = 1.0f;
  // Share of the text size at which the baseline lies.
  float ascent_ratio = 0.8f;
  // Baseline from ascent_ratio instead of the font's ascent.
  bool use_ascent_ratio = true;
  // Count the rounding error of x positions and move the pen on when it grows past 20 units.
  bool spread_rounding = true;
  // A field's glyphs that lie wholly outside its bounds, which clip_to_field would remove, are
  // left out of its layout, so that a long text in a small field costs what the field shows.
  bool cull_to_field = true;

  // Adds every font character of the movie (replacing fonts of the same id), and the system
  // fonts its edit texts need, with the glyphs of the characters they show.
  void extract_fonts(const SwfMovie& movie);

  // The text's glyphs, or nothing when the layout holds no font for it. Static text is placed as
  // its text records say (pen positions, baselines, heights, fonts and colours of the records;
  // codes are glyph indices). Edit text is drawn in its own font or the system font standing in
  // for it, at its font height, laid out in its bounds: from the top-left corner inside the
  // field's 2 px gutter and its margins, the first baseline one ascent down, lines one ascent
  // and descent plus the leading apart, broken at line ends when the field is multiline and
  // wrapped at spaces when it asks for word wrap, each aligned as its paragraph or the field
  // says. Its codes are character codes (a code the font has no glyph for falls back to the
  // glyph of that index); its glyphs wholly outside its bounds are left out (cull_to_field). A
  // text without field data lies on one line from its origin, sized by its bounds. Codes that
  // find no glyph are passed over.
  std::optional<std::vector<GlyphRun>> layout_text(const Character::Text& text) const;

  // One mesh per run whose glyph has a visible outline, in run order, placed by `matrix` (the
  // text's placement) and coloured with the run's colour. Glyphs without an outline (spaces)
  // only advance the pen and draw nothing.
  static std::vector<RenderShape> tessellate_glyphs(std::span<const GlyphRun> runs, const swf::Matrix& matrix);

  // Edit text is cut at its field's bounds, as a player draws it: what of `glyphs` (the text's
  // meshes placed by `matrix`) lies outside the bounds rectangle placed by the same matrix is
  // cut away, and glyphs wholly outside are removed. Static text is left as it is.
  static void clip_to_field(const Character::Text& text, const swf::Matrix& matrix, std::vector<RenderShape>& glyphs);

 private:
  void extract_device_fonts(const SwfMovie& movie);
};

}  // namespace kestrel
