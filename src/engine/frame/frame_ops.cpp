/*
 * Cuts, scales and flattens raw 4-byte RGBA pixels, and turns crop and colour requests into values
 * those steps can use. A crop takes two calls: scale_crop_rect maps the request from stage to
 * render pixels, and crop_frame cuts the result out. Both go through fit_rect, which leaves an
 * already fitted rectangle as it is, so at the same frame size the two agree on the output size.
 * parse_hex_color gives the kind of colour flatten_on_background takes. The functions share no
 * state, and only flatten_on_background changes its input.
 */
#include "engine/frame/frame_ops.h"

#include "base/saturate.h"
#include "base/utf8.h"
#include "engine/image/pixel_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kestrel {
namespace {

struct Span1D {
  std::uint32_t origin = 0;
  std::uint32_t length = 0;
};

// One axis of a crop: frame size `size` (at least 1), origin already clamped to size - 1, and
// the requested length. Sides come out even and at least 2 unless the frame is 1 pixel, and the
// span is moved back when it would stick out.
Span1D even_span(std::uint32_t size, std::uint32_t origin, std::uint32_t requested) {
  // At least 1, because the origin is at most size - 1; std::clamp below needs its upper bound to
  // be no less than 1.
  const std::uint32_t available = size - origin;
  std::uint32_t length = std::clamp<std::uint32_t>(requested, 1, available);
  // Rounding down keeps the span inside the frame: a request for 7 pixels gives 6. A request for 0
  // or 1 grows to 2 when there is room.
  if (length >= 2) {
    length &= ~1u;
  } else if (available >= 2) {
    length = 2;
  } else {
    // Only the last pixel is left here, so the length may pass the edge until the origin moves
    // back. With size 101, origin 100 and 50 requested, the length becomes 2 and the origin 99.
    length = size < 2 ? size : 2;
  }
  const std::uint32_t last_origin = length > size ? 0 : size - length;
  return {std::min(origin, last_origin), length};
}

// The rectangle inside a width × height frame (both at least 1) that a crop request becomes.
CropConfig fit_rect(const CropConfig& r, std::uint32_t width, std::uint32_t height) {
  // The origin is limited before the call because even_span subtracts it from the size unsigned.
  // The subtraction of 1 is also why both sides must be at least 1.
  const Span1D x = even_span(width, std::min(r.x, width - 1), r.width);
  const Span1D y = even_span(height, std::min(r.y, height - 1), r.height);
  return {x.origin, y.origin, x.length, y.length};
}

// The 64-bit parameters widen 32-bit sides before they are multiplied, so 40000 × 40000 × 4 does
// not wrap.
std::uint64_t pixel_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Two characters as one hexadecimal byte; "+F" reads as 0x0F.
std::optional<std::uint8_t> hex_pair(char a, char b) {
  // The second character must be a digit in either form, so "+G" and "F+" both give nothing.
  const auto low = hex_digit(b);
  if (!low) return std::nullopt;
  if (a == '+') return low;
  const auto high = hex_digit(a);
  if (!high) return std::nullopt;
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

// Halves round away from zero: a crop edge of 5 scaled by 2.5 is 12.5 and becomes 13.
std::uint32_t round_to_u32(double v) { return saturate_cast<std::uint32_t>(std::round(v)); }

}  // namespace

RgbaImage crop_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     const CropConfig& crop) {
  // Handled before fit_rect, where a zero side minus 1 would wrap to the largest 32-bit value.
  if (width == 0 || height == 0) return {{rgba.begin(), rgba.end()}, width, height};
  const CropConfig r = fit_rect(crop, width, height);
  if (r.x == 0 && r.y == 0 && r.width == width && r.height == height) {
    return {{rgba.begin(), rgba.end()}, width, height};
  }
  RgbaImage out{std::vector<std::uint8_t>(pixel_bytes(r.width, r.height), 0), r.width, r.height};
  const std::uint64_t row_bytes = std::uint64_t{r.width} * 4;
  for (std::uint32_t row = 0; row < r.height; ++row) {
    // Byte offset of the row's first pixel. A source row that is only partly present is skipped
    // whole, not copied up to where the bytes end.
    const std::uint64_t from = (std::uint64_t{r.y + row} * width + r.x) * 4;
    if (from + row_bytes > rgba.size()) continue;  // past the given bytes: stays zero
    std::memcpy(out.rgba.data() + row_bytes * row, rgba.data() + from, row_bytes);
  }
  return out;
}

std::vector<std::uint8_t> resize_nearest(std::span<const std::uint8_t> rgba, std::uint32_t src_width,
                                         std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height) {
  // Also keeps the divisions by the target sides below from dividing by zero.
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0) {
    return std::vector<std::uint8_t>(pixel_bytes(dst_width, dst_height), 0);
  }
  if (src_width == dst_width && src_height == dst_height) {
    const auto n = std::min<std::uint64_t>(pixel_bytes(src_width, src_height), rgba.size());
    return {rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  std::vector<std::uint8_t> out(pixel_bytes(dst_width, dst_height), 0);
  // Source column of every target column, computed once per frame.
  std::vector<std::uint32_t> columns(dst_width);
  // Rounds down, so the index stays below src_width: 4 columns shrunk to 2 read columns 0 and 2,
  // and 2 grown to 4 read 0, 0, 1, 1. The 64-bit product keeps wide frames from wrapping.
  for (std::uint32_t j = 0; j < dst_width; ++j)
    columns[j] = static_cast<std::uint32_t>(std::uint64_t{j} * src_width / dst_width);
  std::uint8_t* dst = out.data();
  for (std::uint32_t i = 0; i < dst_height; ++i) {
    const std::uint64_t src_row = std::uint64_t{i} * src_height / dst_height;
    const std::uint64_t row_start = src_row * src_width * 4;
    for (std::uint32_t j = 0; j < dst_width; ++j, dst += 4) {
      const std::uint64_t at = row_start + std::uint64_t{columns[j]} * 4;
      // A pixel that is skipped keeps the zeros the buffer was filled with, while dst still moves
      // on in the loop header.
      if (at + 4 <= rgba.size()) std::memcpy(dst, rgba.data() + at, 4);
    }
  }
  return out;
}

// White space is trimmed before the '#' signs and not again after them, so "# FF0000" keeps its
// blank, counts 7 characters and is refused. "#+F00+1" reads as 15, 0, 1.
std::optional<RgbColor> parse_hex_color(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  const auto r = hex_pair(text[0], text[1]);
  const auto g = hex_pair(text[2], text[3]);
  const auto b = hex_pair(text[4], text[5]);
  if (!r || !g || !b) return std::nullopt;
  return RgbColor{*r, *g, *b};
}

void flatten_on_background(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                           RgbColor background) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The first test keeps pixels * 4 from wrapping in 64 bits, which would let a short buffer pass
  // the second.
  if (pixels >= (std::uint64_t{1} << 62) || rgba.size() < pixels * 4) return;
  // Every result depends only on (alpha, channel value) for a given background, so each
  // alpha's 3 × 256 results are computed once, when that alpha first occurs in the frame.
  const float bg[3] = {float(background.r), float(background.g), float(background.b)};
  // Laid out by alpha, then channel, then value. The table and its ready flags live for one call,
  // since the entries depend on the background.
  std::vector<std::uint8_t> table(256 * 3 * 256);
  std::array<bool, 256> ready{};
  auto build = [&](std::uint8_t alpha) {
    const float a = static_cast<float>(alpha) / 255.0f;
    std::uint8_t* row = &table[std::size_t{alpha} * 3 * 256];
    for (int c = 0; c < 3; ++c) {
      // Example: alpha 51 gives a = 0.2, so a channel value of 0 over a background of 255 becomes
      // about 204.
      for (int v = 0; v < 256; ++v) row[c * 256 + v] = round_to_byte((1.0f - a) * bg[c] + a * static_cast<float>(v));
    }
    ready[alpha] = true;
  };
  std::uint8_t* px = rgba.data();
  for (std::uint64_t i = 0; i < pixels; ++i, px += 4) {
    // Read before the pixel is made opaque below, as it selects the table row.
    const std::uint8_t alpha = px[3];
    // a = A / 255 is below 0.999 for every A except 255, whose pixels keep their colours.
    if (alpha != 255) {
      if (!ready[alpha]) build(alpha);
      const std::uint8_t* row = &table[std::size_t{alpha} * 3 * 256];
      px[0] = row[px[0]];
      px[1] = row[256 + px[1]];
      px[2] = row[512 + px[2]];
    }
    px[3] = 255;
  }
}

std::optional<CropConfig> scale_crop_rect(const std::optional<CropConfig>& crop, std::uint32_t stage_width,
                                          std::uint32_t stage_height, std::uint32_t render_width,
                                          std::uint32_t render_height) {
  // Without a crop the whole frame still goes through the fitting below, so a 101 × 50 render
  // gives a 100 × 50 rectangle instead of none.
  CropConfig rect{0, 0, render_width, render_height};
  if (crop) {
    rect = *crop;
    // With an empty stage there is no ratio to divide by, so the crop is taken as render pixels.
    // Otherwise each axis has its own factor: a 550-wide stage rendered at 1100 turns x 10, width
    // 100 into x 20, width 200.
    if (stage_width > 0 && stage_height > 0 && (stage_width != render_width || stage_height != render_height)) {
      const double fx = static_cast<double>(render_width) / stage_width;
      const double fy = static_cast<double>(render_height) / stage_height;
      rect.x = round_to_u32(crop->x * fx);
      rect.y = round_to_u32(crop->y * fy);
      rect.width = round_to_u32(crop->width * fx);
      rect.height = round_to_u32(crop->height * fy);
      if (rect.width < 2) rect.width = 1;
      if (rect.height < 2) rect.height = 1;
    }
  }
  // fit_rect cannot take a zero side, so an empty render gets a rectangle with sides of at least
  // 1, whatever crop was asked for.
  if (render_width == 0 || render_height == 0) {
    rect = {0, 0, std::max(render_width, 1u), std::max(render_height, 1u)};
  } else {
    rect = fit_rect(rect, render_width, render_height);
  }
  if (rect.x == 0 && rect.y == 0 && rect.width == render_width && rect.height == render_height) return std::nullopt;
  return rect;
}

}  // namespace kestrel
