/*
 * Settles a run's output before any frame is rendered: size, frame range, folder, file name, MPEG
 * frame rate and queue length. The functions keep no state and depend only on their arguments and
 * constant tables.
 */
#include "engine/pipeline/output_plan.h"

#include "base/log.h"
#include "model/format_traits.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kPipeline;

constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;

// A side scaled by s, cut to a whole number, then to even, and at least 16.
std::uint32_t scaled_side(std::uint32_t side, double s) {
  double v = std::floor(side * s);
  auto whole = v <= 0 ? std::uint32_t{0} : static_cast<std::uint32_t>(std::min(v, static_cast<double>(kMaxWidth)));
  // Clearing the lowest bit makes the side even: 853 becomes 852. The minimum of 16 is applied
  // afterwards and can change the aspect ratio: 7680x16 scaled by 0.25 gives 1920x16, not 1920x4.
  whole &= ~1u;
  return std::max(whole, kMinSide);
}

}  // namespace

Result<OutputSize> resolve_output_size(std::uint32_t stage_width, std::uint32_t stage_height,
                                       const ConvertSettings& settings) {
  const std::uint32_t width = settings.width.value_or(stage_width);
  const std::uint32_t height = settings.height.value_or(stage_height);
  if (width < kMinSide || width > kMaxWidth || height < kMinSide || height > kMaxHeight) {
    return std::unexpected(AppError::encoder(
        fmt::format("Output resolution {}x{} is outside the supported range 16x16 to 7680x4320", width, height)));
  }
  const FormatTraits& traits = format_traits(settings.output_format);
  if (traits.cap_width == 0 || (width <= traits.cap_width && height <= traits.cap_height)) {
    return OutputSize{width, height};
  }
  // A size the user asked for, even one side of it, is refused rather than changed; only the
  // movie's own stage size is scaled down.
  if (settings.width || settings.height) {
    return std::unexpected(
        AppError::encoder(fmt::format("{} supports output up to {}x{}; requested {}x{}", traits.cap_name,
                                      traits.cap_width, traits.cap_height, width, height)));
  }
  // The smaller ratio makes both sides fit. For 2560x1920 under a 1920x1080 cap the ratios are
  // 0.75 and 0.5625, giving 1440x1080.
  const double s =
      std::min(static_cast<double>(traits.cap_width) / width, static_cast<double>(traits.cap_height) / height);
  OutputSize scaled{scaled_side(width, s), scaled_side(height, s)};
  log::info(kTarget, "[Video Pipeline] Original {}x{} exceeds {} limit; using {}x{}", width, height, traits.cap_name,
            scaled.width, scaled.height);
  return scaled;
}

FrameRange frame_range(std::uint32_t header_frames, const ConvertSettings& settings) {
  // Start is limited first because std::clamp needs its lower bound not above its upper one. With
  // 100 frames, start 50 and end 20 give the empty range 50 to 50.
  const std::uint32_t start = std::min(settings.start_frame.value_or(0), header_frames);
  const std::uint32_t end = std::clamp(settings.end_frame.value_or(header_frames), start, header_frames);
  return {start, end};
}

std::filesystem::path output_folder(const ConvertSettings& settings, const AppSettings& app) {
  return settings.output_dir ? *settings.output_dir : app.output_dir;
}

std::filesystem::path default_output_path(const std::filesystem::path& folder, std::string_view stem,
                                          OutputFormat format) {
  if (stem.empty()) stem = "output";
  return folder / fmt::format("{}.{}", stem, format_traits(format).extension);
}

double nearest_mpeg_frame_rate(double fps) {
  double best = kMpeg2FrameRates[0];
  for (double rate : kMpeg2FrameRates) {
    // The strict comparison keeps the earlier table entry on a tie.
    if (std::fabs(rate - fps) < std::fabs(best - fps)) best = rate;
  }
  return best;
}

std::size_t frame_queue_capacity(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > 4096ull * 4096ull) return 1;
  // At least 1, so an empty frame cannot cause a division by zero below.
  const std::uint64_t bytes = std::max<std::uint64_t>(4 * pixels, 1);
  // Fits the queue into 67108864 bytes at four bytes a pixel: 1920x1080 gives 8 frames, while
  // 640x480 would give 54 and is held to 16.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(67108864 / bytes, 1, 16));
}

}  // namespace kestrel
