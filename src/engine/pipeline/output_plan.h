#pragma once
// What a run settles before it renders: the render size, the frame range, the output folder and
// path, and the frame queue's capacity. Plain computations; only resolve_output_size logs.

#include "model/app_error.h"
#include "model/app_settings.h"
#include "model/convert_settings.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrel {

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

// The render size: the settings' width and height where given (each on its own), else the
// stage's. Fails (Encoder) outside 16x16 to 7680x4320, or above the format's cap when a size was
// given; a stage above the cap without a given size is scaled down to fit, keeping its
// proportions, each side even and at least 16. Odd sizes within the cap stay odd.
Result<OutputSize> resolve_output_size(std::uint32_t stage_width, std::uint32_t stage_height,
                                       const ConvertSettings& settings);

// Timeline frames to convert, end exclusive.
struct FrameRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t count() const { return end - start; }
  bool operator==(const FrameRange&) const = default;
};

// The settings' start (at most the header's frame count) and end (between the start and that
// count); the whole timeline when neither is given.
FrameRange frame_range(std::uint32_t header_frames, const ConvertSettings& settings);

// The job's own output folder when it names one, else the application's.
std::filesystem::path output_folder(const ConvertSettings& settings, const AppSettings& app);

// folder / "{stem}.{extension}"; an empty stem counts as "output".
std::filesystem::path default_output_path(const std::filesystem::path& folder, std::string_view stem,
                                          OutputFormat format);

// The frame rate MPEG-2 video can carry (24000/1001, 24, 25, 30000/1001, 30, 50, 60000/1001, 60)
// nearest to `fps`; the lower one of two equally near.
double nearest_mpeg_frame_rate(double fps);

// Places in the frame queue for frames of width × height: about 64 MiB of frames, 1 to 16.
std::size_t frame_queue_capacity(std::uint32_t width, std::uint32_t height);

// A side rounded down to even, at least 2 (the encoders take even sizes only).
inline std::uint32_t even_side(std::uint32_t v) { return v < 2 ? 2 : v & ~1u; }

}  // namespace kestrel
