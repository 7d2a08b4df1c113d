#pragma once
// The FFmpeg command line of one encoding: raw RGBA frames on standard input, the output file
// last. Pure functions of the configuration, the hardware capabilities and the vendor marks.

#include "engine/media/encoder_config.h"
#include "engine/media/hardware_encoders.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

using ArgList = std::vector<std::string>;

// The whole argument list (without the program name).
ArgList build_ffmpeg_args(const EncoderConfig& config, const EncoderCapabilities& capabilities,
                          const VendorMarks& marks);
// The same with the process-wide state: with `force_software` every capability counts as false
// and detection is not consulted; otherwise the first call runs detection with `ffmpeg_path`
// (and may block while it runs).
ArgList build_ffmpeg_args(const EncoderConfig& config, const std::filesystem::path& ffmpeg_path, bool force_software);

// The H.264 level for the frame size and rate: "4.1" up to "6.2".
std::string h264_level_for(std::uint32_t width, std::uint32_t height, double fps);
// Appends the quality pair of an H.264-family (or HEVC hardware) encoder.
void push_h264_quality_args(ArgList& args, std::string_view encoder_name, std::uint8_t quality);

// Frames players take for HD when a file does not say its colours: BT.709 then, BT.601 below.
bool is_hd_frame(std::uint32_t width, std::uint32_t height);
// The RGB to YUV conversion of the formats that store YUV, and the tags that say what it used:
// the matrix players assume for an untagged file of that size (so the formats that carry no
// tags, AVI and WMV, play right too), limited range, and the sRGB frames' own BT.709
// primaries and transfer. FFmpeg writes the frames' tags into every container that holds them.
std::string yuv_conversion_filter(const EncoderConfig& config);

// Quality 1..100 (0 reads as 1, above 100 as 100) on the CRF-like scale 51..14 and the qscale
// scale 31..1.
unsigned crf_for_quality(std::uint8_t quality);
unsigned qscale_for_quality(std::uint8_t quality);
// The shortest decimal that reads back as the same double, no exponent, no ".0": 30, 29.97.
std::string rate_text(double fps);
// Fixed notation with six decimals: 1.500000.
std::string seconds_text(double secs);
// A path as one FFmpeg argument: its bytes as they are, with "./" in front of a relative path,
// which FFmpeg would otherwise read as an option ("-x.mp4") or a protocol ("pipe:1", "rel:out").
std::string ffmpeg_path_arg(const std::filesystem::path& path);

}  // namespace kestrel
