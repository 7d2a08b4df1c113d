#include "engine/render/text_layout.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "base/saturate.h"
#include "engine/movie/html_text.h"
#include "engine/render/device_fonts.h"
#include "engine/render/mesh_clip.h"
#include "engine/render/scene_math.h"
#include "engine/render/tessellator.h"
#include "swf/twips.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kTextLayout;
constexpr float kUnitsPerEm = 1024.0f;
// DefineFont3 outlines and metrics are in twips of an em square of 1024 pixels (1024 × 20 units).
constexpr float kFont3Scale = 1.0f / swf::kTwipsPerPixel;
// Advance of a glyph whose font gives none: half an em.
constexpr float kDefaultAdvance = 512.0f;
// The smallest text size, twips (12 px).
constexpr float kMinSize = 12.0f * swf::kTwipsPerPixel;
// Accumulated rounding error, font units, after which spread rounding moves the pen on.
constexpr float kSpreadStep = 20.0f;

FontData font_data(const Character::Font& font) {
  // Metrics of a DefineFont3 layout block are in its larger em square; the defaults a font
  // without one gets are already in 1024 units.
  const float outline_scale = font.version == 3 ? kFont3Scale : 1.0f;
  const float metric_scale = font.has_layout ? outline_scale : 1.0f;
  FontData data;
  data.font_id = font.id;
  data.has_layout = font.has_layout;
  data.ascent = static_cast<float>(font.ascent) * metric_scale;
  data.descent = static_cast<float>(font.descent) * metric_scale;
  data.glyphs.reserve(font.glyph_shapes.size());
  for (std::size_t i = 0; i < font.glyph_shapes.size(); ++i) {
    Glyph glyph;
    glyph.shape.records = font.glyph_shapes[i];
    glyph.code = i < font.codes.size() ? font.codes[i] : static_cast<std::uint16_t>(i);
    // A font without a layout block carries zeros in place of advances, not real widths.
    if (font.has_layout && i < font.advances.size()) {
      glyph.advance = static_cast<float>(font.advances[i]) * metric_scale;
    }
    glyph.font_id = font.id;
    glyph.outline_scale = outline_scale;
    add_glyph(data, std::move(glyph));
  }
  data.kerning_by_pair.reserve(font.kerning.size());
  for (const swf::KerningRecord& k : font.kerning) {
    const auto adjustment = static_cast<std::int32_t>(std::lround(k.adjustment * metric_scale));
    data.kerning_by_pair.try_emplace(std::uint32_t{k.left} << 16 | k.right, adjustment);
  }
  return data;
}

// Rounds to the nearest multiple of 1 / scale, halves away from zero.
float snap(float value, float scale) { return std::round(scale * value) / scale; }

// The adjustment of the font's first kerning pair (left, right), in font units; 0 when it has none.
float kerning_of(const FontData& font, std::uint16_t left, std::uint16_t right) {
  const auto it = font.kerning_by_pair.find(std::uint32_t{left} << 16 | right);
  return it == font.kerning_by_pair.end() ? 0.0f : static_cast<float>(it->second);
}

std::string code_list(auto&& codes) { return fmt::format("[{}]", fmt::join(codes, ", ")); }

std::int32_t to_i32(double v) { return saturate_cast<std::int32_t>(v); }

void warn_unmatched(const Character::Text& text, const FontData& font) {
  if (text.codes.empty() || !log::enabled(log::Level::Warn)) return;
  std::vector<std::uint16_t> known;
  known.reserve(font.glyph_by_code.size());
  for (const auto& [code, glyph] : font.glyph_by_code) known.push_back(code);
  const auto first = std::span(text.codes).first(std::min<std::size_t>(10, text.codes.size()));
  log::warn(kTarget,
            "[TextLayout] Text id={}: 0/{} glyphs matched! Font {} has {} glyph entries with codes: {}. Indices: {}",
            text.id, text.codes.size(), font.font_id, font.glyph_by_code.size(), code_list(known), code_list(first));
}

}  // namespace

void measure_outline(Glyph& glyph) {
  // Pen positions in 64 bits: a hostile outline's deltas may add up beyond 32.
  std::int64_t x = 0, y = 0;
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool any = false;
  const auto take = [&] {
    if (!any) {
      x0 = x1 = x;
      y0 = y1 = y;
      any = true;
      return;
    }
    x0 = std::min(x0, x), x1 = std::max(x1, x);
    y0 = std::min(y0, y), y1 = std::max(y1, y);
  };
  for (const swf::ShapeRecord& record : glyph.shape.records) {
    std::visit(Overloaded{
                   [&](const swf::StyleChange& c) {
                     if (c.move_to) x = c.move_to->x, y = c.move_to->y;
                   },
                   [&](const swf::StraightEdge& e) {
                     take();
                     x += e.dx, y += e.dy;
                     take();
                   },
                   // The curve lies within the triangle of its ends and control point.
                   [&](const swf::CurvedEdge& e) {
                     take();
                     x += e.control_dx, y += e.control_dy;
                     take();
                     x += e.anchor_dx, y += e.anchor_dy;
                     take();
                   },
               },
               record);
  }
  const float k = glyph.outline_scale;
  glyph.left = static_cast<float>(x0) * k;
  glyph.top = static_cast<float>(y0) * k;
  glyph.right = static_cast<float>(x1) * k;
  glyph.bottom = static_cast<float>(y1) * k;
}

void add_glyph(FontData& data, Glyph glyph) {
  measure_outline(glyph);
  data.glyph_by_code.insert_or_assign(glyph.code, glyph);
  data.glyphs.push_back(std::move(glyph));
}

void TextLayout::extract_fonts(const SwfMovie& movie) {
  // By id, so that the log lists fonts in the same order on every run.
  std::vector<const Character::Font*> found;
  for (const auto& [id, character] : movie.characters) {
    if (const auto* font = character.get<Character::Font>()) found.push_back(font);
  }
  std::ranges::sort(found, {}, &Character::Font::id);
  for (const Character::Font* font : found) {
    FontData data = font_data(*font);
    log::info(kTarget, "[TextLayout] Extracted font id={}, glyphs={}, has_layout={}", data.font_id,
              data.glyph_by_code.size(), data.has_layout);
    fonts.insert_or_assign(font->id, std::move(data));
  }
  extract_device_fonts(movie);
}

void TextLayout::extract_device_fonts(const SwfMovie& movie) {
  // Made for this movie's fields only: another movie's texts of the same ids may be embedded.
  device_fonts.clear();
  device_font_of_text.clear();
  // The characters each request must draw, gathered over all its fields first, so that one
  // system font serves them all.
  std::map<std::string, std::pair<DeviceFontRequest, std::u32string>> wanted;
  for (const auto& [id, character] : movie.characters) {
    const auto* text = character.get<Character::Text>();
    if (text == nullptr) continue;
    const std::optional<DeviceFontRequest> request = device_font_request(*text, movie.characters);
    if (!request) continue;
    auto& [req, chars] = wanted.try_emplace(request->key(), *request, std::u32string{}).first->second;
    for (const std::uint16_t code : text->codes) chars.push_back(code);
    device_font_of_text.insert_or_assign(text->id, request->key());
  }
  for (auto& [key, request] : wanted) {
    if (std::optional<FontData> font = load_device_font(request.first, request.second)) {
      device_fonts.insert_or_assign(key, std::move(*font));
    }
  }
}

namespace {

// Static text as its text records place it: each glyph entry at its record's pen position and
// baseline, at its record's height, in its record's font (the text's font where the layout does
// not hold that one). Glyph entries name glyphs by index.
Color unit_color(const Rgba8& c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

std::vector<GlyphRun> place_static_glyphs(const TextLayout& layout, const Character::Text& text,
                                          const FontData& fallback, std::size_t& matched) {
  std::vector<GlyphRun> runs;
  runs.reserve(text.codes.size());
  for (std::size_t i = 0; i < text.codes.size(); ++i) {
    const Character::Text::PlacedGlyph& at = text.placed[i];
    const auto named = at.font_id ? layout.fonts.find(*at.font_id) : layout.fonts.end();
    const FontData& font = named != layout.fonts.end() ? named->second : fallback;
    if (text.codes[i] >= font.glyphs.size()) continue;
    ++matched;
    // A glyph of no size covers nothing.
    if (!(at.height > 0)) continue;
    const float x = at.x * (kUnitsPerEm / at.height);  // font units at this size
    runs.push_back({font.glyphs[text.codes[i]], unit_color(at.color), x, at.y, at.height, text.matrix});
  }
  return runs;
}

}  // namespace

namespace {

// The glyph of an edit-text code: by code, else by index (counted in `by_index`).
const Glyph* edit_glyph(const FontData& font, std::uint16_t code, std::size_t& by_index) {
  if (const auto it = font.glyph_by_code.find(code); it != font.glyph_by_code.end()) return &it->second;
  if (code >= font.glyphs.size()) return nullptr;
  ++by_index;
  return &font.glyphs[code];
}

// One glyph of a field line: where its pen lies on the line (font units from the line's start,
// kerning included) and how far it moves the pen.
struct FieldGlyph {
  const Glyph* glyph;
  std::uint16_t code;
  float pen;
  float advance;
};

bool is_blank(std::uint16_t code) { return code == u' ' || code == u'\t' || code == 0xA0; }

// A field's text laid out in its bounds (see layout_text).
std::vector<GlyphRun> lay_out_field(const TextLayout& layout, const Character::Text& text, const FontData& font,
                                    std::size_t& matched, std::size_t& by_index) {
  const Character::Text::Field& field = *text.field;
  // A field that gives no font height shows its text at the default 12 px.
  const float size = text.font_height ? *text.font_height : kMinSize;
  const float twips_per_unit = size / kUnitsPerEm;
  constexpr float kGutter = 40.0f;  // 2 px inside the bounds on every side
  const float left = text.bounds.x * swf::kTwipsPerPixel + kGutter + field.left_margin;
  const float right = (text.bounds.x + text.bounds.width) * swf::kTwipsPerPixel - kGutter - field.right_margin;
  const float line_height = (font.ascent + font.descent) * twips_per_unit + field.leading;
  float baseline = text.bounds.y * swf::kTwipsPerPixel + kGutter + font.ascent * twips_per_unit;
  const Color color = unit_color(text.color);
  constexpr std::uint16_t kLineEndCode = kLineEnd;
  // The bounds the field is cut at, twips, with a pixel to spare, so that a glyph left out here
  // lies wholly beyond one edge of the cut whatever the rounding of its mesh.
  constexpr double kSpare = swf::kTwipsPerPixel;
  const double cut_x0 = double{text.bounds.x} * swf::kTwipsPerPixel - kSpare;
  const double cut_y0 = double{text.bounds.y} * swf::kTwipsPerPixel - kSpare;
  const double cut_x1 = (double{text.bounds.x} + text.bounds.width) * swf::kTwipsPerPixel + kSpare;
  const double cut_y1 = (double{text.bounds.y} + text.bounds.height) * swf::kTwipsPerPixel + kSpare;
  // Whether a glyph with its pen at `at` (font units) on the current baseline can show inside the
  // bounds; its offset is the one tessellate_glyphs gives it.
  const auto can_show = [&](const Glyph& glyph, float at) {
    if (!layout.cull_to_field) return true;
    const double s = twips_per_unit;
    const double gx = std::round(s * at);
    return gx + glyph.right * s >= cut_x0 && gx + glyph.left * s <= cut_x1 && baseline + glyph.bottom * s >= cut_y0 &&
           baseline + glyph.top * s <= cut_y1;
  };

  // Not reserved for every code: a long text in a small field keeps only the few runs it shows.
  std::vector<GlyphRun> runs;
  std::size_t paragraph = 0;
  const std::span<const std::uint16_t> codes(text.codes);
  for (std::size_t begin = 0; begin <= codes.size();) {
    // One paragraph: up to the next line end (a single-line field has one paragraph, its line
    // ends passed over).
    std::size_t end = begin;
    while (end < codes.size() && !(codes[end] == kLineEndCode && field.multiline)) ++end;
    std::vector<FieldGlyph> line;
    float pen = 0;
    std::optional<std::uint16_t> previous;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint16_t code = codes[i];
      const std::optional<std::uint16_t> left_code = std::exchange(previous, code);
      if (code == kLineEndCode) continue;
      const Glyph* glyph = edit_glyph(font, code, by_index);
      if (glyph == nullptr) continue;
      ++matched;
      if (left_code) pen += kerning_of(font, *left_code, code);
      line.push_back({glyph, code, pen, glyph->advance});
      pen += glyph->advance;
    }
    const std::uint8_t align =
        paragraph < field.line_align.size() && field.line_align[paragraph] ? *field.line_align[paragraph] : field.align;
    // Visual lines of the paragraph: wrapped after the last blank that keeps the line within
    // the field's width, when the field wraps; a word wider than the field stays whole.
    std::size_t first = 0;
    bool first_line = true;
    while (first < line.size() || (first_line && line.empty())) {
      const float indent = first_line ? field.indent : 0.0f;
      const float width_units = (right - left - indent) / twips_per_unit;
      std::size_t stop = line.size();
      if (field.word_wrap) {
        std::optional<std::size_t> fits_after_blank;
        for (std::size_t i = first; i < line.size(); ++i) {
          if (is_blank(line[i].code)) {
            fits_after_blank = i + 1;
            continue;
          }
          if (line[i].pen + line[i].advance - line[first].pen > width_units && fits_after_blank) {
            stop = *fits_after_blank;
            break;
          }
        }
      }
      // Trailing blanks take no room in the alignment.
      std::size_t last = stop;
      while (last > first && is_blank(line[last - 1].code)) --last;
      const float origin = first < line.size() ? line[first].pen : 0.0f;
      const float width = last > first ? (line[last - 1].pen + line[last - 1].advance - origin) * twips_per_unit : 0;
      float x = left + indent;
      if (align == 1) x = right - width;
      if (align == 2) x = left + (right - left - width) / 2;
      for (std::size_t i = first; i < stop; ++i) {
        const float at = snap(x / twips_per_unit + line[i].pen - origin, layout.snap_scale);
        if (can_show(*line[i].glyph, at)) runs.push_back({*line[i].glyph, color, at, baseline, size, {}});
      }
      baseline += line_height;
      first = stop;
      first_line = false;
      if (line.empty()) break;
    }
    ++paragraph;
    if (end >= codes.size()) break;
    begin = end + 1;
  }
  return runs;
}

}  // namespace

std::optional<std::vector<GlyphRun>> TextLayout::layout_text(const Character::Text& text) const {
  if (text.is_edit_text && text.field) {
    // A field in a font the movie does not embed is drawn in its system stand-in, or not laid
    // out at all (never in another font of the movie).
    const FontData* font = nullptr;
    if (const auto key = device_font_of_text.find(text.id); key != device_font_of_text.end()) {
      if (const auto it = device_fonts.find(key->second); it != device_fonts.end()) font = &it->second;
    } else if (text.font_id) {
      if (const auto it = fonts.find(*text.font_id); it != fonts.end()) font = &it->second;
    }
    if (font == nullptr) return std::nullopt;
    std::size_t matched = 0, by_index = 0;
    std::vector<GlyphRun> runs = lay_out_field(*this, text, *font, matched, by_index);
    log::debug(kTarget, "[TextLayout] Text id={}: {} glyph_indices, {} matched, {} runs created ({} by index fallback)",
               text.id, text.codes.size(), matched, runs.size(), by_index);
    if (matched == 0) warn_unmatched(text, *font);
    return runs;
  }

  if (fonts.empty()) return std::nullopt;
  auto chosen = text.font_id ? fonts.find(*text.font_id) : fonts.end();
  if (chosen == fonts.end()) chosen = fonts.begin();
  const FontData& font = chosen->second;
  const Color color = unit_color(text.color);

  if (!text.is_edit_text && text.placed.size() == text.codes.size() && !text.codes.empty()) {
    std::size_t matched = 0;
    std::vector<GlyphRun> runs = place_static_glyphs(*this, text, font, matched);
    log::debug(kTarget, "[TextLayout] Text id={}: {} glyph_indices, {} matched, {} runs created ({} by index fallback)",
               text.id, text.codes.size(), matched, runs.size(), 0);
    if (matched == 0) warn_unmatched(text, font);
    return runs;
  }

  // Edit text is drawn at its font height; a text without one fills the height of its bounds.
  const float size =
      text.font_height ? *text.font_height : std::max(text.bounds.height * swf::kTwipsPerPixel, kMinSize);
  // Baseline in twips below the origin: a share of the size, or the font's ascent at this size.
  const float y =
      use_ascent_ratio ? std::round(ascent_ratio * size) / snap_scale * snap_scale : font.ascent * (size / kUnitsPerEm);

  // Static text holds glyph indices, edit text character codes; kerning pairs name codes.
  const auto find_glyph = [&](std::uint16_t value, bool& by_index) -> const Glyph* {
    by_index = false;
    if (text.is_edit_text) {
      if (const auto it = font.glyph_by_code.find(value); it != font.glyph_by_code.end()) return &it->second;
      by_index = true;
    }
    return value < font.glyphs.size() ? &font.glyphs[value] : nullptr;
  };

  float pen = 0, error = 0;
  std::size_t matched = 0, by_index = 0;
  std::optional<std::uint16_t> previous_code;
  std::vector<GlyphRun> runs;
  runs.reserve(text.codes.size());
  for (std::size_t i = 0; i < text.codes.size(); ++i) {
    bool indexed = false;
    const Glyph* glyph = find_glyph(text.codes[i], indexed);
    // An edit-text code keeps its value for kerning whether or not it found a glyph; a glyph
    // index without a glyph names no character.
    const std::optional<std::uint16_t> code = text.is_edit_text ? std::optional(text.codes[i])
                                              : glyph           ? std::optional(glyph->code)
                                                                : std::nullopt;
    const std::optional<std::uint16_t> left = std::exchange(previous_code, code);
    if (!glyph) continue;
    ++matched;
    if (indexed) ++by_index;
    if (i > 0 && left) pen += kerning_of(font, *left, *code);
    const float x = snap(pen, snap_scale);
    if (i > 0 && spread_rounding) {
      // The step moves the pen for the glyphs after this one only.
      error += std::abs(pen - x);
      if (error > kSpreadStep) {
        const float step = std::floor(error / kSpreadStep) * kSpreadStep;
        pen += step;
        error -= step;
      }
    }
    runs.push_back({*glyph, color, x, y, size, {}});
    pen += glyph->advance;
  }

  log::debug(kTarget, "[TextLayout] Text id={}: {} glyph_indices, {} matched, {} runs created ({} by index fallback)",
             text.id, text.codes.size(), matched, runs.size(), by_index);
  if (matched == 0) warn_unmatched(text, font);
  return runs;
}

std::vector<RenderShape> TextLayout::tessellate_glyphs(std::span<const GlyphRun> runs, const swf::Matrix& matrix) {
  std::vector<RenderShape> shapes;
  shapes.reserve(runs.size());
  for (const GlyphRun& run : runs) {
    // A glyph without an outline (a space) only advances the pen.
    if (run.glyph.shape.records.empty()) continue;
    // The placement after the text's own matrix.
    const swf::Matrix placed = concat_matrix(matrix, run.text_matrix);
    const double a = placed.a / 65536.0, b = placed.b / 65536.0, c = placed.c / 65536.0, d = placed.d / 65536.0;
    const double tx = placed.tx, ty = placed.ty;
    const float s = run.size * (1.0f / kUnitsPerEm);
    // Offset of the glyph in twips of the text's space: the pen in font units at this size, and
    // the baseline, which is in twips already. Rounded, so that a pen position a text record
    // gave in whole twips comes back whole.
    const std::int32_t gx = saturate_cast<std::int32_t>(std::round(static_cast<double>(s) * run.x));
    const std::int32_t gy = saturate_cast<std::int32_t>(run.y);
    // Outline units to twips, held in 16.16 as the glyph matrix carries it.
    const double scale = to_i32(static_cast<double>(s) * run.glyph.outline_scale * 65536.0) / 65536.0;
    const swf::Matrix glyph_matrix{to_i32(a * scale * 65536.0),  to_i32(b * scale * 65536.0),
                                   to_i32(c * scale * 65536.0),  to_i32(d * scale * 65536.0),
                                   to_i32(a * gx + c * gy + tx), to_i32(b * gx + d * gy + ty)};
    const ShapeView view{run.glyph.shape.records, {}, run.glyph.font_id, false};
    std::optional<RenderShape> mesh = tessellate_shape(view, glyph_matrix);
    // Nothing comes back only for an outline with no area, which has nothing to show.
    if (!mesh) continue;
    mesh->color = run.color;
    shapes.push_back(std::move(*mesh));
  }
  return shapes;
}

void TextLayout::clip_to_field(const Character::Text& text, const swf::Matrix& matrix,
                               std::vector<RenderShape>& glyphs) {
  if (!text.field) return;
  const FloatMatrix m = to_float_matrix(matrix);
  const auto& b = text.bounds;
  const double x0 = b.x, y0 = b.y, x1 = double{b.x} + b.width, y1 = double{b.y} + b.height;
  clip_meshes(glyphs, {m.apply(x0, y0), m.apply(x1, y0), m.apply(x1, y1), m.apply(x0, y1)});
}

}  // namespace kestrel
