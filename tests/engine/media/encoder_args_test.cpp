/*
 * Pins down the FFmpeg command line built from an encoder config, the hardware encoders available
 * and the vendors marked as broken. Builder tests compare either the whole argument list or a
 * slice of it cut from the joined text. Helpers for quality, H.264 level, number text and paths
 * have tables of their own, chosen around their limits. Argument order is part of what is checked,
 * because FFmpeg applies an option to the input or output that follows it. No FFmpeg is needed,
 * and the one test with a fake asserts that it is not even called.
 */
#include "engine/media/encoder_args.h"

#include "support/fake_ffmpeg.h"
#include "support/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kestrel {
namespace {

// Joining with blanks hides where one argument ends and the next begins, so this suits only cases
// whose arguments contain no blanks of interest. The worked example compares the list itself for
// that reason.
std::string joined(const ArgList& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(EncoderArgs, WorkedExample) {
  EncoderConfig config;
  config.format = OutputFormat::Mp4;
  config.width = 1280;
  config.height = 720;
  config.input_fps = 30;
  config.output_fps = 30;
  // Quality 80 is what becomes -crf 21 in the expected list.
  config.quality = 80;
  // Start and duration must appear in front of the sound's own -i. After it they would apply to
  // the output and cut the picture as well.
  config.audio_start_secs = 0.5;
  config.duration_secs = 10;
  // The blank in the path must stay inside one argument. No quoting is expected, since the list
  // holds separate arguments and not a shell line.
  config.audio_path = "/tmp/kestrel audio.wav";
  config.output_path = "/videos/out.mp4";
  // Kept as laid out, a row per case or group, so that it reads as a table.
  // clang-format off
  ArgList expected = {"-y", "-loglevel", "warning", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "1280x720", "-r",
                      "30", "-i", "pipe:0", "-ss", "0.500000", "-t", "10.000000", "-i", "/tmp/kestrel audio.wav",
                      "-r", "30", "-vf",
                      "scale=out_color_matrix=bt709:out_range=tv,setparams=range=tv:color_primaries=bt709:"
                      "color_trc=bt709:colorspace=bt709",
                      "-c:v", "libx264", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p",
                      "-profile:v", "high", "-level", "4.1", "-movflags", "+faststart", "-c:a", "aac", "-b:a",
                      "192k", "/videos/out.mp4"};
  // clang-format on
  EXPECT_EQ(build_ffmpeg_args(config, EncoderCapabilities{}, VendorMarks{}), expected);
}

// Every format, with and without audio, alpha, sizes beyond 4096, each hardware family and a
// broken vendor. The head is the same in every row, and so is the audio input but AVI's, which
// starts after its encoder's priming (AudioInputOptions).
TEST(EncoderArgs, EveryFormatAndEncoderChoice) {
  const std::string head = "-y -loglevel warning -f rawvideo -pix_fmt rgba -s ";
  const std::string rates = " -r 25 -i pipe:0";
  // The offsets are the encoders' priming in samples at 48 kHz: 1105 / 48000 = 0.023021 s for the
  // MP3 encoder used in AVI, and 1024 / 48000 = 0.021333 s for AAC in AVI with alpha.
  const auto audio_in = [](OutputFormat f) {
    const std::string start = f == OutputFormat::Avi        ? " -ss 0.023021"
                              : f == OutputFormat::AviAlpha ? " -ss 0.021333"
                                                            : "";
    return start + " -t 2.000000 -i /tmp/a.wav";
  };
  // Each row uses quality 50, which is -crf 33 here and -qscale:v 16 for the encoders that take
  // that scale.
  const std::string libx264 = "-c:v libx264 -preset fast -crf 33 -pix_fmt yuv420p -profile:v high -level 4.1";
  // Small and large pictures differ in the conversion matrix and the matching colorspace tag.
  // These two must change together, or a player would undo the conversion with the wrong matrix.
  // The primaries and transfer tags are the same for both.
  const std::string sd_conversion =
      "scale=out_color_matrix=bt601:out_range=tv,setparams=range=tv:color_primaries=bt709:color_trc=bt709:"
      "colorspace=smpte170m";
  const std::string hd_conversion =
      "scale=out_color_matrix=bt709:out_range=tv,setparams=range=tv:color_primaries=bt709:color_trc=bt709:"
      "colorspace=bt709";
  auto is_image_sequence_format = [](OutputFormat f) {
    return f == OutputFormat::PngSeq || f == OutputFormat::BmpSeq || f == OutputFormat::JpgSeq ||
           f == OutputFormat::TiffSeq;
  };
  // The fields are filled by position, so their order has to match the rows. The tail begins after
  // the output rate and the colour filter, both of which the loop works out itself.
  struct Row {
    const char* name;
    OutputFormat format;
    bool audio = false;
    bool alpha = false;
    std::uint32_t width = 640, height = 360;
    EncoderCapabilities caps = {};
    VendorMarks marks = {};
    std::string tail;  // everything after the output rate, output path excluded
  };
  // Each family offers both H.264 and HEVC. A row's size then decides which is picked: MP4 moves
  // to HEVC once a side exceeds 4096, as 4098 × 2160 does, while 4096 × 4096 stays with H.264 and
  // FLV stays with it at any size shown.
  const EncoderCapabilities nvenc{.h264_nvenc = true, .hevc_nvenc = true};
  const EncoderCapabilities qsv{.h264_qsv = true, .hevc_qsv = true};
  const EncoderCapabilities amf{.h264_amf = true, .hevc_amf = true};
  // Kept as laid out, a row per case or group, so that it reads as a table.
  // clang-format off
  const Row rows[] = {
      {"mp4 software", OutputFormat::Mp4, false, false, 640, 360, {}, {}, libx264 + " -movflags +faststart"},
      {"mp4 audio", OutputFormat::Mp4, true, false, 640, 360, {}, {},
       libx264 + " -movflags +faststart -c:a aac -b:a 192k"},
      {"mp4 alpha", OutputFormat::Mp4, false, true, 640, 360, {}, {},
       "-c:v libx264 -preset fast -crf 33 -movflags +faststart"},
      {"mp4 nvenc", OutputFormat::Mp4, false, false, 640, 360, nvenc, {},
       "-c:v h264_nvenc -preset p4 -cq 33 -gpu 0 -pix_fmt yuv420p -profile:v high -level 4.1 -movflags +faststart"},
      {"mp4 qsv", OutputFormat::Mp4, false, false, 640, 360, qsv, {},
       "-c:v h264_qsv -preset medium -global_quality 33 -pix_fmt yuv420p -profile:v high -level 4.1 "
       "-movflags +faststart"},
      {"mp4 amf", OutputFormat::Mp4, false, false, 640, 360, amf, {},
       "-c:v h264_amf -quality balanced -rc qvbr -qvbr_quality_level 33 -pix_fmt yuv420p -profile:v high "
       "-level 4.1 -movflags +faststart"},
      {"mp4 nvenc broken falls to qsv", OutputFormat::Mp4, false, false, 640, 360,
       {.h264_nvenc = true, .h264_qsv = true}, {.nvenc_broken = true},
       "-c:v h264_qsv -preset medium -global_quality 33 -pix_fmt yuv420p -profile:v high -level 4.1 "
       "-movflags +faststart"},
      {"mp4 only amf, amf broken", OutputFormat::Mp4, false, false, 640, 360, {.h264_amf = true},
       {.amf_broken = true}, libx264 + " -movflags +faststart"},
      {"mp4 4096 square stays H.264", OutputFormat::Mp4, false, false, 4096, 4096, {.hevc_qsv = true}, {},
       "-c:v libx264 -preset fast -crf 33 -pix_fmt yuv420p -profile:v high -level 6.0 -movflags +faststart"},
      {"mp4 wide HEVC without hardware", OutputFormat::Mp4, false, false, 4098, 2160, {}, {},
       "-c:v libx264 -preset ultrafast -crf 33 -pix_fmt yuv420p -profile:v high -level 5.1 -movflags +faststart"},
      {"mp4 tall hevc_nvenc", OutputFormat::Mp4, true, false, 2160, 4098, nvenc, {},
       "-c:v hevc_nvenc -preset p2 -cq 33 -gpu 0 -pix_fmt yuv420p -tag:v hvc1 -movflags +faststart "
       "-c:a aac -b:a 192k"},
      {"mp4 hevc_qsv", OutputFormat::Mp4, false, false, 5000, 3000, qsv, {},
       "-c:v hevc_qsv -preset fast -global_quality 33 -pix_fmt yuv420p -tag:v hvc1 -movflags +faststart"},
      {"mp4 hevc_amf alpha", OutputFormat::Mp4, false, true, 4100, 2000, amf, {},
       "-c:v hevc_amf -quality speed -rc qvbr -qvbr_quality_level 33 -movflags +faststart"},
      {"mp4 hevc nvenc broken", OutputFormat::Mp4, false, false, 4100, 2000, nvenc, {.nvenc_broken = true},
       "-c:v libx264 -preset ultrafast -crf 33 -pix_fmt yuv420p -profile:v high -level 5.1 -movflags +faststart"},
      {"avi", OutputFormat::Avi, true, false, 640, 360, nvenc, {},
       "-c:v mpeg4 -qscale:v 16 -pix_fmt yuv420p -c:a libmp3lame -b:a 192k -avoid_negative_ts disabled"},
      {"avi_alpha", OutputFormat::AviAlpha, true, true, 640, 360, {}, {},
       "-c:v rawvideo -pix_fmt rgba -c:a aac -b:a 192k -avoid_negative_ts disabled"},
      {"mov", OutputFormat::Mov, true, false, 640, 360, {}, {},
       "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -c:a aac -b:a 192k"},
      {"flv software", OutputFormat::Flv, false, false, 640, 360, {}, {}, libx264},
      {"flv nvenc alpha audio", OutputFormat::Flv, true, true, 640, 360, nvenc, {},
       "-c:v h264_nvenc -preset p4 -cq 33 -gpu 0 -pix_fmt yuv420p -profile:v high -level 4.1 "
       "-c:a libmp3lame -b:a 192k -ar 44100"},
      {"flv large stays H.264", OutputFormat::Flv, false, false, 5000, 3000, qsv, {},
       "-c:v h264_qsv -preset medium -global_quality 33 -pix_fmt yuv420p -profile:v high -level 6.0"},
      {"wmv", OutputFormat::Wmv, true, false, 640, 360, {}, {},
       "-c:v msmpeg4v3 -qscale:v 16 -pix_fmt yuv420p -c:a wmav2 -b:a 192k"},
      {"mkv", OutputFormat::Mkv, true, false, 640, 360, {}, {},
       "-c:v libvpx-vp9 -crf 33 -b:v 0 -deadline good -cpu-used 2 -row-mt 1 -pix_fmt yuv420p -c:a aac -b:a 192k"},
      {"mkv alpha", OutputFormat::Mkv, false, true, 640, 360, {}, {},
       "-c:v libvpx-vp9 -crf 33 -b:v 0 -deadline good -cpu-used 2 -row-mt 1"},
      {"gif with audio gets no audio block", OutputFormat::Gif, true, false, 640, 360, nvenc, {},
       "-vf split[s0][s1];[s0]palettegen=stats_mode=single:max_colors=256[p];[s1][p]paletteuse=new=1:dither=bayer:"
       "bayer_scale=5 -loop 0 -gifflags -transdiff-offsetting"},
      {"png_seq", OutputFormat::PngSeq, true, false, 640, 360, {}, {}, ""},
      {"bmp_seq", OutputFormat::BmpSeq, false, false, 640, 360, {}, {}, ""},
      {"jpg_seq", OutputFormat::JpgSeq, false, false, 640, 360, {}, {}, ""},
      {"tiff_seq", OutputFormat::TiffSeq, true, false, 640, 360, {}, {}, ""},
      {"mp3", OutputFormat::Mp3, true, false, 640, 360, {}, {}, "-c:a aac -b:a 192k"},
      {"wav", OutputFormat::Wav, false, false, 640, 360, {}, {}, ""},
      {"mpeg", OutputFormat::Mpeg, true, false, 640, 360, {}, {},
       "-c:v mpeg2video -qscale:v 16 -pix_fmt yuv420p -c:a mp2 -b:a 192k"},
      {"3gp never hardware", OutputFormat::ThreeGp, true, false, 640, 360, nvenc, {},
       "-c:v libx264 -preset fast -crf 33 -pix_fmt yuv420p -profile:v baseline -f 3gp -c:a aac -b:a 64k"},
  };
  // clang-format on
  for (const auto& row : rows) {
    // Rows with a broken vendor show the order of retreat: the next available family is tried,
    // then software. A wide MP4 without usable HEVC hardware goes back to libx264 with its fastest
    // preset.
    SCOPED_TRACE(row.name);
    EncoderConfig config;
    config.format = row.format;
    config.width = row.width;
    config.height = row.height;
    config.alpha = row.alpha;
    config.input_fps = 25;
    config.output_fps = 25;
    config.quality = 50;
    config.duration_secs = 2;
    if (row.audio) config.audio_path = "/tmp/a.wav";
    config.output_path = "/out/x";
    // Formats that store YUV convert with the matrix an untagged file of their size is read with, and say so.
    const bool yuv = row.format != OutputFormat::AviAlpha && row.format != OutputFormat::Gif &&
                     !is_image_sequence_format(row.format) && row.format != OutputFormat::Mp3 &&
                     row.format != OutputFormat::Wav;
    // Either side is enough to count as HD, so the upright 2160 × 4098 row gets bt709, while 640 ×
    // 360 reaches neither bound and gets bt601.
    const bool hd = row.width >= 1280 || row.height >= 720;
    const std::string colours = !yuv ? "" : hd ? " -vf " + hd_conversion : " -vf " + sd_conversion;
    // The pieces are put together in the order FFmpeg needs: raw video input, optional sound
    // input, output rate, colour filter, encoder options and the output path last.
    std::string expected = head + std::to_string(row.width) + "x" + std::to_string(row.height) + rates +
                           (row.audio ? audio_in(row.format) : "") + " -r 25" + colours +
                           (row.tail.empty() ? "" : " " + row.tail) + " /out/x";
    EXPECT_EQ(joined(build_ffmpeg_args(config, row.caps, row.marks)), expected);
  }
}

TEST(EncoderArgs, AudioInputOptions) {
  // A zero or negative duration means no limit and a negative start means the beginning, so
  // neither produces an option. Without sound, both values are ignored. For AVI the priming is
  // added to the start: 1.5 + 0.023021 = 1.523021.
  struct Row {
    OutputFormat format;
    double start;
    std::optional<double> duration;
    bool audio;
    std::string audio_part;  // between "pipe:0 " and " -r 30"
  } rows[] = {
      {OutputFormat::Mov, 0, std::nullopt, true, "-i /a.wav"},
      {OutputFormat::Mov, 0, 0.0, true, "-i /a.wav"},
      {OutputFormat::Mov, 1.5, std::nullopt, true, "-ss 1.500000 -i /a.wav"},
      {OutputFormat::Mov, 0, 3.25, true, "-t 3.250000 -i /a.wav"},
      {OutputFormat::Mov, -1, -2.0, true, "-i /a.wav"},
      {OutputFormat::Mov, 1.5, 3.0, false, ""},
      // AVI plays every stream from the file's start: the sound is read from after the audio
      // encoder's priming (1105 samples of LAME, 1024 of AAC at 48 kHz).
      {OutputFormat::Avi, 0, 3.25, true, "-ss 0.023021 -t 3.250000 -i /a.wav"},
      {OutputFormat::Avi, 1.5, std::nullopt, true, "-ss 1.523021 -i /a.wav"},
      {OutputFormat::AviAlpha, 0, std::nullopt, true, "-ss 0.021333 -i /a.wav"},
      {OutputFormat::Avi, 1.5, 3.0, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.audio_part);
    EncoderConfig config;
    config.format = row.format;
    config.width = 2;
    config.height = 2;
    config.audio_start_secs = row.start;
    config.duration_secs = row.duration;
    if (row.audio) config.audio_path = "/a.wav";
    config.output_path = "/o.avi";
    auto text = joined(build_ffmpeg_args(config, {}, {}));
    // The 7 skips "pipe:0" and the blank after it, so the slice starts at the first option that
    // follows the video input.
    auto from = text.find("pipe:0") + 7;
    // Without sound the output rate follows at once and its leading blank has already been
    // skipped, so the search leaves that blank out and the slice is empty. The test sets no rate
    // and relies on the config's default being written as 30.
    auto to = text.find(row.audio ? " -r 30 " : "-r 30 ", from);
    EXPECT_EQ(text.substr(from, to - from), row.audio_part);
    EXPECT_EQ(text.find("-c:a") != std::string::npos, row.audio);
    // And its streams are left at zero, where the muxer would move them by the priming.
    EXPECT_EQ(text.find("-avoid_negative_ts disabled") != std::string::npos,
              row.audio && row.format != OutputFormat::Mov);
    EXPECT_EQ(text.find("-c:a") != std::string::npos, row.audio);
  }
}

// A changed rate is the fps filter in front of the format's own filters, in place of the output
// "-r", rounding to the nearest output frame when there is sound; an unchanged one keeps "-r".
TEST(EncoderArgs, ChangedRateUsesTheFpsFilter) {
  const std::string sd =
      "scale=out_color_matrix=bt601:out_range=tv,setparams=range=tv:color_primaries=bt709:"
      "color_trc=bt709:colorspace=smpte170m";
  const std::string gif =
      "split[s0][s1];[s0]palettegen=stats_mode=single:max_colors=256[p];[s1][p]paletteuse=new=1:"
      "dither=bayer:bayer_scale=5 -loop 0 -gifflags -transdiff-offsetting";
  // Without sound the filter rounds up, and with sound it rounds to the nearest frame. The GIF
  // rows show that the rate filter joins the palette filters in one -vf, as a second -vf would
  // replace the first.
  struct Row {
    OutputFormat format;
    double input, output;
    bool sound;
    std::string between;  // from "pipe:0 " to the encoder or the GIF's filters
  } rows[] = {
      {OutputFormat::Mp4, 20, 12, false, "-vf fps=12:round=up," + sd + " -c:v"},
      {OutputFormat::Mp4, 20, 12, true, "-vf fps=12:round=near," + sd + " -c:v"},
      {OutputFormat::Mpeg, 31, 30000.0 / 1001.0, true, "-vf fps=29.97002997002997:round=near," + sd + " -c:v"},
      {OutputFormat::Mp4, 25, 25, true, "-r 25 -vf " + sd + " -c:v"},
      {OutputFormat::AviAlpha, 20, 30, false, "-vf fps=30:round=up -c:v"},
      {OutputFormat::Gif, 60, 50, false, "-vf fps=50:round=up," + gif},
      {OutputFormat::Gif, 12.5, 12.5, false, "-r 12.5 -vf " + gif},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} -> {}{}", row.input, row.output, row.sound ? " with sound" : ""));
    EncoderConfig config;
    config.format = row.format;
    config.width = 64;
    config.height = 48;
    config.input_fps = row.input;
    config.output_fps = row.output;
    config.output_path = "/o";
    if (row.sound) config.audio_path = "/a.wav";
    // Both markers, "/a.wav " and "pipe:0 ", are 7 characters long, which is why the same number
    // is added in either case below.
    auto text = joined(build_ffmpeg_args(config, {}, {}));
    // The video's options follow its input, and the sound's input when there is one.
    auto from = row.sound ? text.find("/a.wav ") + 7 : text.find("pipe:0 ") + 7;
    // Comparing just as many characters as the row holds leaves the encoder's own options to the
    // other tests.
    EXPECT_EQ(text.substr(from, row.between.size()), row.between);
  }
}

TEST(EncoderArgs, QualityScales) {
  // The expected values fit 51 - 0.37 · quality for crf and 31 - 0.3 · quality for qscale, rounded
  // after quality is limited to 1..100. Quality 80 gives 51 - 29.6 = 21.4, so 21, and 31 - 24 = 7.
  // Both scales run backwards: a smaller number means a better picture.
  struct Row {
    std::uint8_t quality;
    unsigned crf, qscale;
  } rows[] = {{0, 51, 31}, {1, 51, 31}, {5, 49, 30},  {10, 47, 28}, {50, 33, 16},
              {80, 21, 7}, {90, 18, 4}, {100, 14, 1}, {101, 14, 1}, {255, 14, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(int(row.quality));
    EXPECT_EQ(crf_for_quality(row.quality), row.crf);
    EXPECT_EQ(qscale_for_quality(row.quality), row.qscale);
  }
  // Quality outside 1..100 gives exactly the arguments of the nearest end.
  EncoderConfig low, high;
  low.width = high.width = low.height = high.height = 16;
  low.output_path = high.output_path = "/o.mp4";
  // The config is taken by value, so each call changes its own copy and the two sides of a
  // comparison differ only in quality.
  auto args_for = [](EncoderConfig c, std::uint8_t q) {
    c.quality = q;
    return build_ffmpeg_args(c, {}, {});
  };
  EXPECT_EQ(args_for(low, 0), args_for(low, 1));
  EXPECT_EQ(args_for(high, 255), args_for(high, 100));
}

TEST(EncoderArgs, QualityPairs) {
  // The quality number is 21 throughout, as quality 80 gives; the encoder's name decides which
  // option carries it. A name outside the three hardware families, even mpeg4, gets -crf.
  struct Row {
    const char* encoder;
    std::string pair;
  } rows[] = {
      {"h264_qsv", "-global_quality 21"},
      {"hevc_qsv", "-global_quality 21"},
      {"h264_amf", "-rc qvbr -qvbr_quality_level 21"},
      {"hevc_amf", "-rc qvbr -qvbr_quality_level 21"},
      {"h264_nvenc", "-cq 21 -gpu 0"},
      {"hevc_nvenc", "-cq 21 -gpu 0"},
      {"libx264", "-crf 21"},
      {"mpeg4", "-crf 21"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoder);
    // Starting with an argument already in the list shows that the function appends and leaves
    // earlier entries alone.
    ArgList args = {"-x"};
    push_h264_quality_args(args, row.encoder, 80);
    EXPECT_EQ(joined(args), "-x " + row.pair);
  }
}

TEST(EncoderArgs, H264Levels) {
  // Levels limit both the picture's size and its throughput in 16 × 16 blocks. 2048 × 1024 is 128
  // · 64 = 8192 blocks and just fits 4.1, while 1040 lines need 65 block rows, 8320 blocks, and so
  // 4.2. At 2048 × 1080, 60 fps is exactly the 4.2 limit of 8704 · 60 = 522240 blocks per second,
  // and 61 fps needs 5.0.
  struct Row {
    std::uint32_t w, h;
    double fps;
    const char* level;
  } rows[] = {
      {1280, 720, 30, "4.1"},   {1920, 1080, 30, "4.1"},    {1920, 1080, 60, "4.2"}, {3840, 2160, 30, "5.1"},
      {4096, 2160, 60, "5.2"},  {2, 2, 0, "4.1"},           {2, 2, NAN, "4.1"},      {2048, 1024, 30, "4.1"},
      {2048, 1040, 30, "4.2"},  {2048, 1080, 60, "4.2"},    {2048, 1080, 61, "5.0"}, {4096, 2304, 30, "5.2"},
      {4096, 2304, 120, "6.1"}, {7680, 4320, 30, "6.0"},    {7680, 4320, 60, "6.1"}, {7680, 4320, 120, "6.2"},
      {8192, 4368, 1, "6.2"},   {3840, 2160, 1e300, "6.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}x{}@{}", row.w, row.h, row.fps));
    // A rate of zero or NaN gives the lowest level used, 4.1. A picture or rate beyond the whole
    // table gives the highest, 6.2, so there is an answer for each row.
    EXPECT_EQ(h264_level_for(row.w, row.h, row.fps), row.level);
  }
}

TEST(EncoderArgs, TextForms) {
  // Rates are written with as many digits as the value needs, without trailing zeros and without
  // an exponent even for 1e-7.
  struct Rate {
    double fps;
    const char* text;
  } rates[] = {{30.0, "30"}, {29.97, "29.97"},    {12.5, "12.5"}, {23.976, "23.976"},
               {0.1, "0.1"}, {1e-7, "0.0000001"}, {240, "240"},   {30000.0 / 1001.0, "29.97002997002997"}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(rate_text(r.fps), r.text);
  }
  // Times have exactly six decimals, so anything under half a microsecond is written as zero.
  EXPECT_EQ(seconds_text(1.5), "1.500000");
  EXPECT_EQ(seconds_text(0.0000004), "0.000000");
}

TEST(EncoderArgs, PathsAreNeverReadAsOptions) {
  // A relative path gets ./ in front, which keeps a leading dash from looking like an option and a
  // colon from looking like a protocol. An absolute path starts with a slash and needs no change.
  // The last row is not valid UTF-8 and must come through byte for byte.
  struct Row {
    std::filesystem::path path;
    std::string arg;
  } rows[] = {
      {"-y.mp4", "./-y.mp4"},
      {"-/x.mp4", "./-/x.mp4"},
      {"out/-x.mp4", "./out/-x.mp4"},
      // ProtocolsAreFiles: a relative folder with a colon is a folder, not an FFmpeg protocol.
      {"rel:out/movie.mp4", "./rel:out/movie.mp4"},
      {"pipe:1/movie.mp4", "./pipe:1/movie.mp4"},
      {"file:x.mp4", "./file:x.mp4"},
      {"/videos/rel:out/x.mp4", "/videos/rel:out/x.mp4"},
      {"/tmp/-x.mp4", "/tmp/-x.mp4"},
      // Linux paths are bytes: passed exactly, so FFmpeg writes the file we later check.
      {"/tmp/\xff\xfe.mp4", "/tmp/\xff\xfe.mp4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arg);
    EXPECT_EQ(ffmpeg_path_arg(row.path), row.arg);
  }
  // The same rule has to hold in the finished command for both the sound input and the output, the
  // latter being the last argument.
  EncoderConfig config;
  config.width = config.height = 2;
  config.audio_path = "-a.wav";
  config.output_path = "-o.mp4";
  auto args = build_ffmpeg_args(config, {}, {});
  EXPECT_EQ(args.back(), "./-o.mp4");
  EXPECT_NE(std::find(args.begin(), args.end(), "./-a.wav"), args.end());
}

TEST(EncoderArgs, ForcedSoftwareNeitherDetectsNorUsesHardware) {
  test::TempDir tmp;
  test::FakeFfmpeg fake(tmp.path());
  // The fake offers two hardware encoders, so a builder that ignored the force flag would have
  // something to find and would pick it.
  fake.listing({"h264_nvenc", "h264_qsv"});
  EncoderConfig config;
  config.width = config.height = 64;
  config.output_path = "/o.mp4";
  auto args = build_ffmpeg_args(config, fake.path(), true);
  // The encoder's name is the argument right after -c:v.
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "-c:v") - args.begin() + 1], "libx264");
  // An empty call list shows that no process was started, not even to ask which encoders exist.
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace kestrel
