/*
 * Prepares a picture watermark for a given frame size and blends it onto frames.
 * prepare_image_watermark reads and decodes the file, scales the picture to fit between the
 * margins and fixes its position; apply then only clips and blends, changing nothing in the
 * overlay, so one overlay can serve many frames. The position holds for the frame size given at
 * preparation: apply clips at the edges of a frame of another size but does not move or rescale
 * the picture.
 */
#include "engine/frame/watermark.h"

#include "base/file_bytes.h"
#include "base/log.h"
#include "base/saturate.h"
#include "engine/frame/watermark_detail.h"
#include "engine/image/image_codec.h"
#include "engine/image/image_resize.h"
#include "engine/image/pixel_math.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrel {

namespace watermark_detail {

std::pair<std::int32_t, std::int32_t> place(WatermarkPosition position, std::uint32_t frame_width,
                                            std::uint32_t frame_height, std::uint32_t width, std::uint32_t height) {
  // Subtraction that stops at 0, so a picture larger than the frame gives offset 0 instead of a
  // wrapped, huge one.
  auto sub = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0u; };
  auto to_i32 = [](std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
  };
  constexpr std::uint32_t kMargin = 10;
  const std::uint32_t left = kMargin, top = kMargin;
  // A 100-wide picture in a 640-wide frame starts at 530. In a 105-wide frame the margin no longer
  // fits and it starts at 0, while the left and top offsets stay 10 for any frame.
  const std::uint32_t right = sub(sub(frame_width, width), kMargin);
  const std::uint32_t bottom = sub(sub(frame_height, height), kMargin);
  switch (position) {
    case WatermarkPosition::TopLeft: return {to_i32(left), to_i32(top)};
    case WatermarkPosition::TopRight: return {to_i32(right), to_i32(top)};
    case WatermarkPosition::BottomLeft: return {to_i32(left), to_i32(bottom)};
    case WatermarkPosition::BottomRight: return {to_i32(right), to_i32(bottom)};
    case WatermarkPosition::Center: break;
  }
  return {to_i32(sub(frame_width, width) / 2), to_i32(sub(frame_height, height) / 2)};
}

// NaN needs its own test because std::clamp would hand it back unchanged; infinities end at the
// nearer bound.
float clamp_finite(float value, float lo, float hi) { return std::isnan(value) ? lo : std::clamp(value, lo, hi); }

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes) {
  auto bytes = read_regular_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace watermark_detail

namespace {

using namespace watermark_detail;

// A watermark picture may declare at most 256 megapixels (1 GiB as RGBA); the file itself is
// read whole, so it is bounded too.
const image::DecodeLimits kWatermarkLimits{256ull << 20, 1ull << 30};
constexpr std::uint64_t kMaxWatermarkFile = 1ull << 30;

}  // namespace

void WatermarkOverlay::apply(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                             std::uint32_t frame_height) const {
  // Written as a negated comparison so that a NaN opacity also returns here.
  if (!(opacity > 0.0f) || width == 0 || height == 0) return;
  // Both buffers are checked in full up front, since the loops below read and write without
  // further length checks.
  if (frame.size() < std::uint64_t{frame_width} * frame_height * 4 || rgba.size() < std::uint64_t{width} * height * 4) {
    return;
  }
  // Turns an alpha byte straight into a blend weight from 0 to the opacity.
  const float alpha_scale = std::min(opacity, 1.0f) / 255.0f;
  // Overlay columns and rows that land inside the frame.
  const std::int64_t i0 = std::max<std::int64_t>(0, -std::int64_t{x});
  // Clipping is done in overlay coordinates and signed 64-bit, as x and y may be negative. With x
  // = 600, a 100-wide overlay and a 640-wide frame, columns 0 to 39 are drawn; with x = -5 drawing
  // starts at column 5.
  const std::int64_t i1 = std::min<std::int64_t>(width, std::int64_t{frame_width} - x);
  const std::int64_t j0 = std::max<std::int64_t>(0, -std::int64_t{y});
  const std::int64_t j1 = std::min<std::int64_t>(height, std::int64_t{frame_height} - y);
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::uint8_t* src = rgba.data() + (static_cast<std::size_t>(j) * width + i0) * 4;
    std::uint8_t* dst = frame.data() + ((static_cast<std::size_t>(j + y)) * frame_width + (i0 + x)) * 4;
    for (std::int64_t i = i0; i < i1; ++i, src += 4, dst += 4) {
      const float a = src[3] * alpha_scale;
      // Pixels this faint are left alone, which spares the blend for the transparent parts of a
      // picture.
      if (a <= 0.001f) continue;
      // Only the three colour bytes are blended and the frame keeps its own alpha. At weight 0.5,
      // 200 over 100 gives 150.
      for (int c = 0; c < 3; ++c) dst[c] = round_to_byte(dst[c] * (1.0f - a) + src[c] * a);
    }
  }
}

Result<WatermarkOverlay> prepare_image_watermark(const WatermarkConfig& config, std::uint32_t frame_width,
                                                 std::uint32_t frame_height) {
  const std::filesystem::path& path = config.image_path;
  std::error_code ec;
  // The status follows links, so a link to a missing file is reported as not found, and so is a
  // path whose status cannot be read.
  if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) {
    return std::unexpected(AppError::pipeline(fmt::format("Watermark image not found: {}", path.string())));
  }
  auto fail = [&](const std::string& why) {
    return std::unexpected(AppError::pipeline(fmt::format("Failed to load watermark {}: {}", path.string(), why)));
  };
  auto bytes = read_file(path, kMaxWatermarkFile);
  if (!bytes) return fail(bytes.error());
  // The extension decides first; the bytes are examined only when it names no known format.
  auto format = image::format_from_extension(path);
  if (!format) format = image::sniff_format(*bytes);
  if (!format) return fail("The image format could not be determined");
  auto decoded = image::decode_image(*bytes, *format, kWatermarkLimits);
  if (!decoded) return fail(decoded.error());
  // The encoded file can be large and is no longer needed, so its memory is released before the
  // resize needs more; clear alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();

  const float opacity = clamp_finite(config.opacity, 0.0f, 1.0f);
  const float scale = clamp_finite(config.scale, 0.05f, 1.0f);
  // The minimum sides of 8 and 1 win over the proportions: a 100 × 40 picture at scale 0.05 would
  // be 5 wide and becomes 8 × 2.
  std::uint32_t w = saturate_cast<std::uint32_t>(std::max(static_cast<float>(decoded->width) * scale, 8.0f));
  std::uint32_t h = saturate_cast<std::uint32_t>(std::max(static_cast<float>(decoded->height) * scale, 1.0f));
  // The 20 is the margin of 10 that place keeps, on both sides. The lower bounds match the minimum
  // sides above, so in a tiny frame the picture may be larger than the frame and apply clips it.
  const std::uint32_t max_w = std::max(frame_width > 20 ? frame_width - 20 : 0u, 8u);
  const std::uint32_t max_h = std::max(frame_height > 20 ? frame_height - 20 : 0u, 1u);
  if (w > max_w) {
    h = saturate_cast<std::uint32_t>(
        std::max(static_cast<float>(h) * (static_cast<float>(max_w) / static_cast<float>(w)), 1.0f));
    w = max_w;
  }
  // Runs after the width limit and uses the height that step produced. It can only narrow the
  // picture or leave it at 8, so the width limit still holds. A 1000 × 500 picture in a 640 × 175
  // frame goes to 620 × 310, then to 310 × 155.
  if (h > max_h) {
    w = saturate_cast<std::uint32_t>(
        std::max(static_cast<float>(w) * (static_cast<float>(max_h) / static_cast<float>(h)), 8.0f));
    h = max_h;
  }

  WatermarkOverlay overlay;
  overlay.rgba = resize_triangle(decoded->rgba, decoded->width, decoded->height, w, h);
  overlay.width = w;
  overlay.height = h;
  // Needs the final size, because the right, bottom and centred offsets depend on it.
  std::tie(overlay.x, overlay.y) = place(config.position, frame_width, frame_height, w, h);
  overlay.opacity = opacity;
  log::info(kTarget, "[Watermark] image {}x{} at ({}, {}), opacity={:.0f}%", w, h, overlay.x, overlay.y,
            opacity * 100.0f);
  return overlay;
}

}  // namespace kestrel
