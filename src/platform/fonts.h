#pragma once
// System fonts (found through fontconfig) and one parsed font face with what text drawing needs:
// character map, metrics in font units, kerning, and anti-aliased coverage of a scaled,
// positioned glyph outline. Coordinates of drawn glyphs grow downward, baseline at y = 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::platform {

// Files of the system's scalable sans-serif fonts, the best match first, each file once; the
// list fontconfig keeps after dropping fonts that add no characters to the ones before them.
std::vector<std::filesystem::path> system_font_files();

// Pixel rectangle [min_x, max_x) × [min_y, max_y), y growing downward.
struct PixelBounds {
  std::int32_t min_x = 0;
  std::int32_t min_y = 0;
  std::int32_t max_x = 0;
  std::int32_t max_y = 0;
  std::int32_t width() const { return max_x - min_x; }
  std::int32_t height() const { return max_y - min_y; }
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
  float advance(std::uint32_t glyph) const;
  float kerning(std::uint32_t left, std::uint32_t right) const;

  // The glyph at `scale` pixels per font unit with its origin at (x, y): its outline's bounds
  // rounded outward to whole pixels, or none when the glyph has no outline.
  std::optional<PixelBounds> pixel_bounds(std::uint32_t glyph, float scale, float x, float y) const;
  std::optional<GlyphCoverage> rasterize(std::uint32_t glyph, float scale, float x, float y) const;

 private:
  struct Impl;
  explicit Font(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::platform
