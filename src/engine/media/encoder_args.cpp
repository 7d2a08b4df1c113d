#include "engine/media/encoder_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace kestrel {

namespace {

// An encoder with its speed pair ("-preset" "p4", "-quality" "balanced").
struct EncoderChoice {
  std::string_view name;
  std::string_view speed_option;
  std::string_view speed_value;
};

// Parallel to kH264HardwareEncoders / kHevcHardwareEncoders, then the software fallback.
constexpr std::array<EncoderChoice, 4> kH264Choices = {{
    {"h264_nvenc", "-preset", "p4"},
    {"h264_qsv", "-preset", "medium"},
    {"h264_amf", "-quality", "balanced"},
    {"libx264", "-preset", "fast"},
}};
// HEVC's software fallback is libx264 at its fastest, not an HEVC encoder.
constexpr std::array<EncoderChoice, 4> kHevcChoices = {{
    {"hevc_nvenc", "-preset", "p2"},
    {"hevc_qsv", "-preset", "fast"},
    {"hevc_amf", "-quality", "speed"},
    {"libx264", "-preset", "ultrafast"},
}};

EncoderChoice choose(const std::array<HardwareEncoderInfo, 3>& hardware, const std::array<EncoderChoice, 4>& choices,
                     const EncoderCapabilities& caps, const VendorMarks& marks) {
  for (std::size_t i = 0; i < hardware.size(); ++i) {
    if (caps.*hardware[i].capability && !is_broken(marks, hardware[i].vendor)) return choices[i];
  }
  return choices.back();
}

std::uint8_t clamp_quality(std::uint8_t quality) { return quality == 0 ? 1 : std::min<std::uint8_t>(quality, 100); }

void push(ArgList& args, std::initializer_list<std::string_view> items) {
  for (auto item : items) args.emplace_back(item);
}

void push_encoder(ArgList& args, const EncoderChoice& c) {
  push(args, {"-c:v", c.name, c.speed_option, c.speed_value});
}

void push_h264_profile(ArgList& args, const EncoderConfig& config) {
  push(args, {"-pix_fmt", "yuv420p", "-profile:v", "high", "-level"});
  args.push_back(h264_level_for(config.width, config.height, config.output_fps));
}

void push_mp4(ArgList& args, const EncoderConfig& config, const EncoderCapabilities& caps, const VendorMarks& marks) {
  bool hevc = config.width > 4096 || config.height > 4096;
  auto choice = hevc ? choose(kHevcHardwareEncoders, kHevcChoices, caps, marks)
                     : choose(kH264HardwareEncoders, kH264Choices, caps, marks);
  push_encoder(args, choice);
  push_h264_quality_args(args, choice.name, config.quality);
  if (!config.alpha) {
    if (choice.name.starts_with("hevc_")) {
      push(args, {"-pix_fmt", "yuv420p", "-tag:v", "hvc1"});
    } else {
      push_h264_profile(args, config);
    }
  }
  push(args, {"-movflags", "+faststart"});
}

void push_qscale(ArgList& args, std::string_view codec, std::uint8_t quality) {
  push(args, {"-c:v", codec, "-qscale:v"});
  args.push_back(std::to_string(qscale_for_quality(quality)));
  push(args, {"-pix_fmt", "yuv420p"});
}

bool rate_changes(const EncoderConfig& config) { return config.output_fps != config.input_fps; }

// A changed rate goes through FFmpeg's fps filter; the output "-r" would drop and repeat frames
// nearer the end instead. With sound, each input frame goes to the output frame nearest its own
// time, so every picture shows within half an output frame of its sound: rounding up would put a
// picture that falls a hair after an output frame's time a whole frame late (at 29.97 to MPEG's
// 30000/1001, every picture). Without sound, output frame k is the input frame shown at its time,
// the last one that starts at or before it, which rounding up gives, and a short range keeps
// every frame it spans.
std::optional<std::string> rate_filter(const EncoderConfig& config) {
  if (!rate_changes(config)) return std::nullopt;
  return fmt::format("fps={}:round={}", rate_text(config.output_fps), config.audio_path ? "near" : "up");
}

void push_video_block(ArgList& args, const EncoderConfig& config, const EncoderCapabilities& caps,
                      const VendorMarks& marks) {
  const auto crf = std::to_string(crf_for_quality(config.quality));
  switch (config.format) {
    case OutputFormat::Mp4: push_mp4(args, config, caps, marks); break;
    case OutputFormat::Avi: push_qscale(args, "mpeg4", config.quality); break;
    case OutputFormat::AviAlpha: push(args, {"-c:v", "rawvideo", "-pix_fmt", "rgba"}); break;
    case OutputFormat::Mov: push(args, {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"}); break;
    case OutputFormat::Flv: {
      auto choice = choose(kH264HardwareEncoders, kH264Choices, caps, marks);
      push_encoder(args, choice);
      push_h264_quality_args(args, choice.name, config.quality);
      push_h264_profile(args, config);
      break;
    }
    case OutputFormat::Wmv: push_qscale(args, "msmpeg4v3", config.quality); break;
    case OutputFormat::Mkv:
      push(args,
           {"-c:v", "libvpx-vp9", "-crf", crf, "-b:v", "0", "-deadline", "good", "-cpu-used", "2", "-row-mt", "1"});
      if (!config.alpha) push(args, {"-pix_fmt", "yuv420p"});
      break;
    case OutputFormat::Gif:
      // Each frame has a palette of its own, and FFmpeg's transparency differencing and
      // offsetting compare palette indices across a palette change: after a flat full-frame
      // colour the areas it deems unchanged keep that colour. Every frame is written whole.
      args.emplace_back("-vf");
      args.push_back(rate_filter(config).value_or("") + (rate_changes(config) ? "," : "") +
                     "split[s0][s1];[s0]palettegen=stats_mode=single:max_colors=256[p];"
                     "[s1][p]paletteuse=new=1:dither=bayer:bayer_scale=5");
      push(args, {"-loop", "0", "-gifflags", "-transdiff-offsetting"});
      break;
    case OutputFormat::Mpeg: push_qscale(args, "mpeg2video", config.quality); break;
    case OutputFormat::ThreeGp:
      push(args, {"-c:v", "libx264", "-preset", "fast", "-crf", crf, "-pix_fmt", "yuv420p", "-profile:v", "baseline",
                  "-f", "3gp"});
      break;
    case OutputFormat::PngSeq:
    case OutputFormat::BmpSeq:
    case OutputFormat::JpgSeq:
    case OutputFormat::TiffSeq:
    case OutputFormat::Mp3:
    case OutputFormat::Wav: break;
  }
}

// Formats whose frames FFmpeg turns from RGB into YUV.
bool converts_to_yuv(OutputFormat format) {
  switch (format) {
    case OutputFormat::Mp4:
    case OutputFormat::Avi:
    case OutputFormat::Mov:
    case OutputFormat::Flv:
    case OutputFormat::Wmv:
    case OutputFormat::Mkv:
    case OutputFormat::Mpeg:
    case OutputFormat::ThreeGp: return true;
    // Kept in RGB by their encoders (raw RGBA, GIF palettes), or no FFmpeg video at all.
    case OutputFormat::AviAlpha:
    case OutputFormat::Gif:
    case OutputFormat::PngSeq:
    case OutputFormat::BmpSeq:
    case OutputFormat::JpgSeq:
    case OutputFormat::TiffSeq:
    case OutputFormat::Mp3:
    case OutputFormat::Wav: return false;
  }
  return false;
}

// The output's filters before the format's own: the rate change, then the colour conversion.
std::optional<std::string> video_filters(const EncoderConfig& config) {
  std::optional<std::string> chain = rate_filter(config);
  if (converts_to_yuv(config.format)) chain = (chain ? *chain + "," : std::string()) + yuv_conversion_filter(config);
  return chain;
}

// How a format's sound is encoded: the encoder, its bit rate, and for FLV the rate its sound
// header can say (44.1 kHz, not 48 kHz, for MP3). None for the formats without sound.
struct AudioBlock {
  std::string_view codec;
  std::string_view bit_rate;
  bool at_44100 = false;
};
std::optional<AudioBlock> audio_block(OutputFormat format) {
  switch (format) {
    case OutputFormat::Gif:
    case OutputFormat::PngSeq:
    case OutputFormat::BmpSeq:
    case OutputFormat::JpgSeq:
    case OutputFormat::TiffSeq: return std::nullopt;
    case OutputFormat::Avi: return AudioBlock{"libmp3lame", "192k"};
    case OutputFormat::Flv: return AudioBlock{"libmp3lame", "192k", true};
    case OutputFormat::Wmv: return AudioBlock{"wmav2", "192k"};
    case OutputFormat::Mpeg: return AudioBlock{"mp2", "192k"};
    case OutputFormat::ThreeGp: return AudioBlock{"aac", "64k"};
    case OutputFormat::Mp4:
    case OutputFormat::AviAlpha:
    case OutputFormat::Mov:
    case OutputFormat::Mkv:
    case OutputFormat::Mp3:
    case OutputFormat::Wav: return AudioBlock{"aac", "192k"};
  }
  return std::nullopt;
}

void push_audio_block(ArgList& args, OutputFormat format) {
  const std::optional<AudioBlock> block = audio_block(format);
  if (!block) return;
  push(args, {"-c:a", block->codec, "-b:a", block->bit_rate});
  if (block->at_44100) push(args, {"-ar", "44100"});
}

// AVI keeps no timestamps: each stream plays from the file's start. By default FFmpeg moves every
// stream later by the audio encoder's priming (the samples its decoder plays before the sound),
// which AVI can do to the video only by whole frames, so each picture would show up to a frame
// late. The streams stay at zero instead, and the sound is read from that much later, so that
// after the priming each sample plays at its own time; the first moment of the track, as long
// as the priming, is not heard. The priming is each encoder's fixed delay in samples at the
// track's 48 kHz: LAME's 576 and its decoder's 529, and the AAC encoder's one frame of 1024.
bool plays_from_file_start(OutputFormat format) {
  return format == OutputFormat::Avi || format == OutputFormat::AviAlpha;
}
double priming_secs(OutputFormat format) {
  const std::optional<AudioBlock> block = audio_block(format);
  if (!plays_from_file_start(format) || !block) return 0;
  if (block->codec == "libmp3lame") return 1105.0 / 48000.0;
  if (block->codec == "aac") return 1024.0 / 48000.0;
  return 0;
}

}  // namespace

unsigned crf_for_quality(std::uint8_t quality) {
  double q = clamp_quality(quality);
  return static_cast<unsigned>(std::clamp(std::round(q / -100.0 * 37.0 + 51.0), 14.0, 51.0));
}

unsigned qscale_for_quality(std::uint8_t quality) {
  double q = clamp_quality(quality);
  return static_cast<unsigned>(std::max(1.0, std::round(q / -100.0 * 30.0 + 31.0)));
}

std::string rate_text(double fps) {
  char buf[400];  // fixed notation of the largest double needs 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fps, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", fps);
  return std::string(buf, end);
}

bool is_hd_frame(std::uint32_t width, std::uint32_t height) { return width >= 1280 || height >= 720; }

std::string yuv_conversion_filter(const EncoderConfig& config) {
  const bool hd = is_hd_frame(config.width, config.height);
  return fmt::format(
      "scale=out_color_matrix={}:out_range=tv,setparams=range=tv:color_primaries=bt709:"
      "color_trc=bt709:colorspace={}",
      hd ? "bt709" : "bt601", hd ? "bt709" : "smpte170m");
}

std::string seconds_text(double secs) { return fmt::format("{:.6f}", secs); }

std::string ffmpeg_path_arg(const std::filesystem::path& path) {
  // FFmpeg reads "name:rest" as a protocol ("pipe:1", "rel:out/x.mp4") and "-x" as an option;
  // a relative path always begins "./", which is neither, so it reaches FFmpeg as a file.
  const std::string& text = path.native();
  if (path.is_relative() && !text.empty()) return "./" + text;
  return text;
}

std::string h264_level_for(std::uint32_t width, std::uint32_t height, double fps) {
  const std::uint64_t mb = ((std::uint64_t{width} + 15) / 16) * ((std::uint64_t{height} + 15) / 16);
  const double rate = static_cast<double>(mb) * std::fmax(fps, 1.0);  // fmax: NaN reads as 1
  if (mb <= 8192 && rate <= 245760) return "4.1";
  if (mb <= 8704 && rate <= 522240) return "4.2";
  if (mb <= 22080 && rate <= 589824) return "5.0";
  if (mb <= 36864 && rate <= 983040) return "5.1";
  if (mb <= 36864 && rate <= 2073600) return "5.2";
  if (mb > 139264) return "6.2";
  if (rate <= 4177920) return "6.0";
  if (rate <= 8355840) return "6.1";
  return "6.2";
}

void push_h264_quality_args(ArgList& args, std::string_view encoder_name, std::uint8_t quality) {
  const auto v = std::to_string(crf_for_quality(quality));
  if (encoder_name == "h264_qsv" || encoder_name == "hevc_qsv") {
    push(args, {"-global_quality", v});
  } else if (encoder_name == "h264_amf" || encoder_name == "hevc_amf") {
    push(args, {"-rc", "qvbr", "-qvbr_quality_level", v});
  } else if (encoder_name == "h264_nvenc" || encoder_name == "hevc_nvenc") {
    push(args, {"-cq", v, "-gpu", "0"});
  } else {
    push(args, {"-crf", v});
  }
}

ArgList build_ffmpeg_args(const EncoderConfig& config, const EncoderCapabilities& capabilities,
                          const VendorMarks& marks) {
  ArgList args;
  push(args, {"-y", "-loglevel", "warning", "-f", "rawvideo", "-pix_fmt", "rgba", "-s"});
  args.push_back(fmt::format("{}x{}", config.width, config.height));
  args.push_back("-r");
  args.push_back(rate_text(config.input_fps));
  push(args, {"-i", "pipe:0"});

  if (config.audio_path) {
    if (const double start = std::max(config.audio_start_secs, 0.0) + priming_secs(config.format); start > 0) {
      args.push_back("-ss");
      args.push_back(seconds_text(start));
    }
    if (config.duration_secs && *config.duration_secs > 0) {
      args.push_back("-t");
      args.push_back(seconds_text(*config.duration_secs));
    }
    args.push_back("-i");
    args.push_back(ffmpeg_path_arg(*config.audio_path));
  }

  if (!rate_changes(config)) {
    args.push_back("-r");
    args.push_back(rate_text(config.output_fps));
  }
  if (config.format != OutputFormat::Gif) {
    if (auto filters = video_filters(config)) {
      args.emplace_back("-vf");
      args.push_back(std::move(*filters));
    }
  }
  push_video_block(args, config, capabilities, marks);
  if (config.audio_path) {
    push_audio_block(args, config.format);
    if (plays_from_file_start(config.format)) push(args, {"-avoid_negative_ts", "disabled"});
  }
  args.push_back(ffmpeg_path_arg(config.output_path));
  return args;
}

ArgList build_ffmpeg_args(const EncoderConfig& config, const std::filesystem::path& ffmpeg_path, bool force_software) {
  EncoderCapabilities capabilities;
  if (!force_software) capabilities = encoder_capabilities(ffmpeg_path);
  return build_ffmpeg_args(config, capabilities, vendor_marks());
}

}  // namespace kestrel
