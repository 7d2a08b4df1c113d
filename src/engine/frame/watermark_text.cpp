// The text watermark: one line of glyphs in a system font, filled, with an outline ring drawn
// around the glyphs' coverage, on a transparent canvas padded by the ring's width.

#include "base/log.h"
#include "base/saturate.h"
#include "base/utf8.h"
#include "engine/frame/frame_ops.h"
#include "engine/frame/watermark.h"
#include "engine/frame/watermark_detail.h"
#include "platform/fonts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrel {
namespace {

using namespace watermark_detail;
using platform::Font;

constexpr RgbColor kDefaultFill{255, 51, 51};
constexpr RgbColor kDefaultOutline{255, 255, 255};
// Coverage at or below this is background: the ring may be drawn there, the fill is not.
constexpr std::uint8_t kFillThreshold = 31;
constexpr std::uint8_t kOutlineAlpha = 220;
// Font files larger than this are not fonts a watermark should read whole.
constexpr std::uint64_t kMaxFontFile = 256ull << 20;
// Canvas bound (coverage, ring mask and RGBA together take 6 bytes a pixel).
constexpr std::uint64_t kMaxCanvasPixels = 64ull << 20;

struct Box {
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = std::numeric_limits<float>::infinity();
  float max_x = -std::numeric_limits<float>::infinity();
  float max_y = -std::numeric_limits<float>::infinity();
};

// Walks the text on one line: kerning from the second glyph on, then the glyph at the pen,
// then its advance. `visit(glyph, pen)` sees each glyph's origin x.
template <class Visit>
float lay_out(const Font& font, const std::u32string& chars, float scale, Visit&& visit) {
  float pen = 0.0f;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::uint32_t glyph = font.glyph_index(chars[i]);
    if (i > 0) pen += font.kerning(previous, glyph) * scale;
    visit(glyph, pen);
    pen += font.advance(glyph) * scale;
    previous = glyph;
  }
  return pen;
}

// Measuring pass: the union of the glyphs' pixel bounds with origins on the baseline. When no
// glyph has an outline, a box one em high on the baseline, as wide as the pen moved.
Box measure(const Font& font, const std::u32string& chars, float scale, std::uint32_t px) {
  Box box;
  const float pen = lay_out(font, chars, scale, [&](std::uint32_t glyph, float x) {
    if (auto b = font.pixel_bounds(glyph, scale, x, 0.0f)) {
      box.min_x = std::min(box.min_x, static_cast<float>(b->min_x));
      box.min_y = std::min(box.min_y, static_cast<float>(b->min_y));
      box.max_x = std::max(box.max_x, static_cast<float>(b->max_x));
      box.max_y = std::max(box.max_y, static_cast<float>(b->max_y));
    }
  });
  if (!std::isfinite(box.min_x) || !(box.min_x < box.max_x)) {
    box = {0.0f, -0.8f * static_cast<float>(px), std::max(pen, static_cast<float>(px)), 0.2f * static_cast<float>(px)};
  }
  return box;
}

// Drawing pass: each glyph's coverage into a width × height canvas whose baseline origin lies at
// (origin_x, origin_y), keeping the larger value where glyphs overlap.
std::vector<std::uint8_t> draw_coverage(const Font& font, const std::u32string& chars, float scale, float origin_x,
                                        float origin_y, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> coverage(std::size_t{width} * height, 0);
  lay_out(font, chars, scale, [&](std::uint32_t glyph, float x) {
    auto g = font.rasterize(glyph, scale, origin_x + x, origin_y);
    if (!g) return;
    const std::int32_t gw = g->bounds.width();
    for (std::int32_t r = 0; r < g->bounds.height(); ++r) {
      const std::int64_t cy = std::int64_t{g->bounds.min_y} + r;
      if (cy < 0 || cy >= height) continue;
      for (std::int32_t c = 0; c < gw; ++c) {
        const std::int64_t cx = std::int64_t{g->bounds.min_x} + c;
        const std::uint8_t v = g->values[static_cast<std::size_t>(r) * gw + c];
        if (static_cast<float>(v) / 255.0f <= 0.01f || cx < 0 || cx >= width) continue;
        std::uint8_t& dst = coverage[static_cast<std::size_t>(cy) * width + cx];
        dst = std::max(dst, v);
      }
    }
  });
  return coverage;
}

// Ring: background pixels within the ring width (a square) of any covered pixel.
std::vector<std::uint8_t> ring_mask(const std::vector<std::uint8_t>& coverage, std::uint32_t width,
                                    std::uint32_t height, int ring_width) {
  std::vector<std::uint8_t> mask(coverage.size(), 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (coverage[std::size_t{y} * width + x] == 0) continue;
      for (int dy = -ring_width; dy <= ring_width; ++dy) {
        const std::int64_t ny = std::int64_t{y} + dy;
        if (ny < 0 || ny >= height) continue;
        for (int dx = -ring_width; dx <= ring_width; ++dx) {
          const std::int64_t nx = std::int64_t{x} + dx;
          if ((dx == 0 && dy == 0) || nx < 0 || nx >= width) continue;
          const std::size_t n = static_cast<std::size_t>(ny) * width + static_cast<std::size_t>(nx);
          if (coverage[n] <= kFillThreshold) mask[n] = kOutlineAlpha;
        }
      }
    }
  }
  return mask;
}

// The fill where the glyphs cover, the ring colour on the ring, transparent elsewhere.
std::vector<std::uint8_t> paint(const std::vector<std::uint8_t>& coverage, const std::vector<std::uint8_t>& mask,
                                RgbColor fill, RgbColor ring) {
  std::vector<std::uint8_t> rgba(coverage.size() * 4, 0);
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    std::uint8_t* p = &rgba[i * 4];
    if (coverage[i] > kFillThreshold) {
      p[0] = fill.r, p[1] = fill.g, p[2] = fill.b, p[3] = coverage[i];
    } else if (mask[i] != 0) {
      p[0] = ring.r, p[1] = ring.g, p[2] = ring.b, p[3] = mask[i];
    }
  }
  return rgba;
}

}  // namespace

Result<WatermarkOverlay> render_text_watermark(const TextWatermarkConfig& config, std::uint32_t frame_width,
                                               std::uint32_t frame_height) {
  const auto files = platform::system_font_files();
  return render_text_watermark(config, frame_width, frame_height, files);
}

Result<WatermarkOverlay> render_text_watermark(const TextWatermarkConfig& config, std::uint32_t frame_width,
                                               std::uint32_t frame_height,
                                               std::span<const std::filesystem::path> font_files) {
  const std::string_view text = trim_white_space(config.text);
  if (text.empty()) return std::unexpected(AppError::pipeline("Text watermark is empty"));
  const RgbColor fill = parse_hex_color(config.color).value_or(kDefaultFill);
  const RgbColor ring = parse_hex_color(config.outline_color).value_or(kDefaultOutline);
  const std::u32string chars = to_code_points(text);

  auto chosen = platform::choose_font(font_files, chars, kMaxFontFile);
  if (!chosen) return std::unexpected(AppError::pipeline("No system font found for text watermark"));
  log::info(kTarget, "[Watermark] Using font {}", chosen->path.string());
  if (!chosen->font) return std::unexpected(AppError::pipeline("Failed to parse font: " + chosen->font.error()));
  const Font& font = *chosen->font;

  const std::uint32_t px = std::clamp<std::uint32_t>(config.font_size, 10, 256);
  const float units = static_cast<float>(std::max(font.ascender() - font.descender(), 1));
  const float scale = static_cast<float>(px) / units;

  const Box box = measure(font, chars, scale, px);

  const int ring_width = std::clamp(static_cast<int>(std::round(static_cast<float>(px) / 32.0f)), 1, 8);
  const float pad = static_cast<float>(ring_width + 4);
  const std::uint32_t width = saturate_cast<std::uint32_t>(std::max(std::ceil(box.max_x - box.min_x + 2 * pad), 8.0f));
  const std::uint32_t height = saturate_cast<std::uint32_t>(std::max(std::ceil(box.max_y - box.min_y + 2 * pad), 8.0f));
  if (std::uint64_t{width} * height > kMaxCanvasPixels) {
    return std::unexpected(AppError::pipeline("Text watermark is too large"));
  }

  const std::vector<std::uint8_t> coverage =
      draw_coverage(font, chars, scale, pad - box.min_x, pad - box.min_y, width, height);
  WatermarkOverlay overlay;
  overlay.width = width;
  overlay.height = height;
  overlay.rgba = paint(coverage, ring_mask(coverage, width, height, ring_width), fill, ring);
  overlay.opacity = clamp_finite(config.opacity, 0.0f, 1.0f);
  std::tie(overlay.x, overlay.y) = place(config.position, frame_width, frame_height, width, height);
  log::info(kTarget, "[Watermark] text \"{}\" {}x{} at ({}, {}), color={}, outline={}, opacity={:.0f}%", text, width,
            height, overlay.x, overlay.y, config.color, config.outline_color, overlay.opacity * 100.0f);
  return overlay;
}

}  // namespace kestrel
