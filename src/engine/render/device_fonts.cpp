#include "engine/render/device_fonts.h"

#include "base/log.h"
#include "base/saturate.h"
#include "platform/fonts.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kTextLayout;
// Outline units per em of the glyphs made here (1024 × 20, as DefineFont3 outlines).
constexpr double kOutlineEm = 20480.0;
constexpr double kMetricEm = 1024.0;
// Font files larger than this are not read whole.
constexpr std::uint64_t kMaxFontFile = 256ull << 20;

// The family fontconfig is asked for: the generic names of the SWF format become fontconfig's.
std::string family_for(std::string_view name) {
  if (name == "_sans") return "sans-serif";
  if (name == "_serif") return "serif";
  if (name == "_typewriter") return "monospace";
  return std::string(name);
}

bool is_generic(std::string_view name) { return name == "_sans" || name == "_serif" || name == "_typewriter"; }

bool has_outlines(const Character::Font& font) {
  return std::ranges::any_of(font.glyph_shapes, [](const auto& records) { return !records.empty(); });
}

// A glyph outline (font units, y up) as shape records in outline units (y down, baseline at 0).
// Points are rounded once each and the deltas taken between rounded points, so rounding never
// adds up along a contour.
std::vector<swf::ShapeRecord> glyph_records(const std::vector<platform::OutlineContour>& contours, double scale) {
  std::vector<swf::ShapeRecord> records;
  const auto to_point = [&](const platform::OutlinePoint& p) {
    return swf::Point{saturate_cast<std::int32_t>(std::round(p.x * scale)),
                      saturate_cast<std::int32_t>(std::round(-p.y * scale))};
  };
  for (const platform::OutlineContour& contour : contours) {
    if (contour.segments.empty()) continue;
    swf::Point pen = to_point(contour.start);
    swf::StyleChange move;
    move.move_to = pen;
    // The glyph's area is filled with the font's one fill, as embedded glyphs select it.
    move.fill_style1 = 1;
    records.emplace_back(move);
    for (const platform::OutlineSegment& s : contour.segments) {
      const swf::Point to = to_point(s.to);
      if (s.curve) {
        const swf::Point c = to_point(s.control);
        records.emplace_back(swf::CurvedEdge{c.x - pen.x, c.y - pen.y, to.x - c.x, to.y - c.y});
      } else {
        records.emplace_back(swf::StraightEdge{to.x - pen.x, to.y - pen.y});
      }
      pen = to;
    }
  }
  return records;
}

}  // namespace

std::string DeviceFontRequest::key() const { return family + (bold ? "|bold" : "|") + (italic ? "|italic" : "|"); }

std::optional<DeviceFontRequest> device_font_request(const Character::Text& text,
                                                     const std::unordered_map<std::uint16_t, Character>& dictionary) {
  if (!text.is_edit_text) return std::nullopt;
  if (!text.font_id) return DeviceFontRequest{"serif"};
  const auto it = dictionary.find(*text.font_id);
  const Character::Font* font = it == dictionary.end() ? nullptr : it->second.get<Character::Font>();
  if (font == nullptr) return DeviceFontRequest{"serif"};
  if (has_outlines(*font) && !is_generic(font->name)) return std::nullopt;
  return DeviceFontRequest{font->name.empty() ? "serif" : family_for(font->name), font->bold, font->italic};
}

std::optional<FontData> load_device_font(const DeviceFontRequest& request, const std::u32string& chars) {
  const auto files = platform::system_font_files(request.family, request.bold, request.italic);
  std::optional<platform::FontChoice> found = platform::choose_font(files, chars, kMaxFontFile);
  if (!found || !found->font) {
    log::warn(kTarget, "[TextLayout] No system font found for device font '{}'", request.family);
    return std::nullopt;
  }
  const platform::Font& font = *found->font;
  const double em = std::max(font.units_per_em(), 1);
  FontData data;
  data.has_layout = true;
  data.ascent = static_cast<float>(font.ascender() * kMetricEm / em);
  data.descent = static_cast<float>(-font.descender() * kMetricEm / em);
  const std::set<char32_t> distinct(chars.begin(), chars.end());
  for (const char32_t c : distinct) {
    const std::uint32_t index = font.glyph_index(c);
    Glyph glyph;
    glyph.code = static_cast<std::uint16_t>(c);
    glyph.advance = static_cast<float>(font.advance(index) * kMetricEm / em);
    glyph.outline_scale = static_cast<float>(kMetricEm / kOutlineEm);
    glyph.shape.records = glyph_records(font.outline(index), kOutlineEm / em);
    add_glyph(data, std::move(glyph));
  }
  log::info(kTarget, "[TextLayout] Device font '{}' drawn with {} ({} glyphs)", request.family, found->path.string(),
            data.glyphs.size());
  return data;
}

}  // namespace kestrel
