#pragma once
// System fonts (found through fontconfig) and one parsed font face with what text drawing needs:
// character map, metrics in font units, kerning, and anti-aliased coverage of a scaled,
// positioned glyph outline. Coordinates of drawn glyphs grow downward, baseline at y = 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::platform {

// Files of the system's scalable sans-serif fonts, the best match first, each file once; the
// list fontconfig keeps after dropping fonts that add no characters to the ones before them.
std::vector<std::filesystem::path> system_font_files();
// The same for a family name as fontconfig takes it (a generic name such as "serif" or
// "monospace", or a font's own name, which fontconfig substitutes when no such font is
// installed) and a style.
std::vector<std::filesystem::path> system_font_files(const std::string& family, bool bold, bool italic);

// Pixel rectangle [min_x, max_x) × [min_y, max_y), y growing downward.
struct PixelBounds {
  std::int32_t min_x = 0;
  std::int32_t min_y = 0;
  std::int32_t max_x = 0;
  std::int32_t max_y = 0;
  std::int32_t width() const { return max_x - min_x; }
  std::int32_t height() const { return max_y - min_y; }
};

// A glyph outline in font units, y growing upward: closed contours of straight and quadratic
// segments.
struct OutlinePoint {
  double x = 0;
  double y = 0;
};
struct OutlineSegment {
  bool curve = false;
  OutlinePoint control;  // curves only
  OutlinePoint to;
};
struct OutlineContour {
  OutlinePoint start;
  std::vector<OutlineSegment> segments;
};

// Anti-aliased coverage of one glyph over its pixel bounds, rows top to bottom, 0 to 255.
struct GlyphCoverage {
  PixelBounds bounds;
  std::vector<std::uint8_t> values;
};

// The first face of a TrueType or OpenType file (or collection). Not for use by two threads
// at once: drawing a glyph reuses the face's glyph slot.
class Font {
 public:
  // Failure: the font library's message.
  static std::expected<Font, std::string> parse(std::vector<std::uint8_t> bytes);
  ~Font();
  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;

  // 0 (the missing-glyph glyph) when the character is not mapped.
  std::uint32_t glyph_index(char32_t c) const;
  // Font units.
  std::int32_t ascender() const;
  std::int32_t descender() const;  // negative below the baseline
  std::int32_t units_per_em() const;
  float advance(std::uint32_t glyph) const;
  float kerning(std::uint32_t left, std::uint32_t right) const;

  // The glyph at `scale` pixels per font unit with its origin at (x, y): its outline's bounds
  // rounded outward to whole pixels, or none when the glyph has no outline.
  std::optional<PixelBounds> pixel_bounds(std::uint32_t glyph, float scale, float x, float y) const;
  std::optional<GlyphCoverage> rasterize(std::uint32_t glyph, float scale, float x, float y) const;
  // The glyph's outline, unscaled; empty for a glyph without one. Cubic segments (of CFF
  // fonts) come as two quadratic segments each, within a small share of the em of the curve.
  std::vector<OutlineContour> outline(std::uint32_t glyph) const;

 private:
  struct Impl;
  explicit Font(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first of `files` that is readable, not empty and not larger than `max_bytes`, that parses
// and has a glyph for every character of `chars` that needs one (white space and control
// characters need none); else the first readable, non-empty candidate, whether it parses or
// not; none when no file is readable.
struct FontChoice {
  std::filesystem::path path;
  std::expected<Font, std::string> font;
};
std::optional<FontChoice> choose_font(std::span<const std::filesystem::path> files, const std::u32string& chars,
                                      std::uint64_t max_bytes);

}  // namespace kestrel::platform
