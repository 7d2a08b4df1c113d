#include "engine/media/screen_video.h"

#include "base/log.h"
#include "platform/process.h"
#include "support/paths.h"
#include "support/screen_video_packets.h"
#include "support/zlib_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::RgbPicture;
using test::ScreenVideoOptions;

constexpr ScreenVideoBound kBound{4095, 4095};

// A picture whose every pixel differs from its neighbours, shifted by `phase`.
RgbPicture pattern(std::uint32_t w, std::uint32_t h, unsigned phase) {
  RgbPicture p{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      p.rgb.push_back(static_cast<std::uint8_t>(x * 5 + phase));
      p.rgb.push_back(static_cast<std::uint8_t>(y * 11 + phase * 3));
      p.rgb.push_back(static_cast<std::uint8_t>((x ^ y) + phase * 7));
    }
  }
  return p;
}

// The picture as the decoder answers it: opaque RGBA.
Bytes opaque(const RgbPicture& p) {
  Bytes out;
  for (std::size_t i = 0; i < p.rgb.size(); i += 3) out.insert(out.end(), {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2], 255});
  return out;
}

// `base` with the pixel rectangle [x0, x1) × [y0, y1) (rows from the top) taken from `over`.
RgbPicture patched(const RgbPicture& base, const RgbPicture& over, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                   std::uint32_t y1) {
  RgbPicture out = base;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) out.rgb[(y * base.width + x) * 3 + c] = over.rgb[(y * base.width + x) * 3 + c];
    }
  }
  return out;
}

std::optional<VideoFrame> decode(int codec, const Bytes& payload, const VideoFrame* previous,
                                 ScreenVideoBound bound = kBound) {
  return codec == 3 ? decode_screen_video_v1(payload, previous, bound)
                    : decode_screen_video_v2(payload, previous, bound);
}

// FFmpeg's own decode of FLV video payloads, as RGBA frames.
std::vector<Bytes> ffmpeg_decode(const fs::path& flv, std::uint32_t w, std::uint32_t h) {
  auto run = platform::run(platform::Command{
      "ffmpeg",
      {"-loglevel", "error", "-i", flv.string(), "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"},
      platform::Stdio::Null,
      platform::Stdio::Capture,
      platform::Stdio::Capture});
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : "ffmpeg did not start");
  std::vector<Bytes> frames;
  if (!run) return frames;
  const std::size_t size = std::size_t{w} * h * 4;
  for (std::size_t at = 0; at + size <= run->stdout_bytes.size(); at += size) {
    frames.emplace_back(run->stdout_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        run->stdout_bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return frames;
}

// A key frame and two delta frames of a 40 × 20 picture in 16 × 16 blocks (a grid of 3 × 2
// whose right column is 8 pixels wide and whose top row is 4 pixels high).
struct Sequence {
  std::vector<Bytes> payloads;
  std::vector<Bytes> expected;  // the decoded pictures
};

Sequence published_sequence(std::uint8_t codec) {
  constexpr std::uint32_t kW = 40, kH = 20;
  const RgbPicture a = pattern(kW, kH, 0), b = pattern(kW, kH, 40), c = pattern(kW, kH, 90);
  ScreenVideoOptions key{.codec = codec};
  // Delta 1 changes only block 1 (the bottom row's middle block: x 16..31, y 4..19).
  ScreenVideoOptions delta1{.codec = codec, .key_frame = false, .unchanged = [](std::uint32_t i) { return i != 1; }};
  const RgbPicture b_seen = patched(a, b, 16, 4, 32, 20);
  // Delta 2 changes only block 5 (the top row's right block: x 32..39, y 0..3).
  ScreenVideoOptions delta2{.codec = codec, .key_frame = false, .unchanged = [](std::uint32_t i) { return i != 5; }};
  const RgbPicture c_seen = patched(b_seen, c, 32, 0, 40, 4);
  return {{test::screen_video_payload(a, key), test::screen_video_payload(b, delta1),
           test::screen_video_payload(c, delta2)},
          {opaque(a), opaque(b_seen), opaque(c_seen)}};
}

TEST(ScreenVideoTest, KeyAndDeltaFramesByThePublishedLayout) {
  for (std::uint8_t codec : {3, 6}) {
    SCOPED_TRACE(int{codec});
    const Sequence seq = published_sequence(codec);
    std::optional<VideoFrame> previous;
    for (std::size_t i = 0; i < seq.payloads.size(); ++i) {
      SCOPED_TRACE(i);
      auto f = decode(codec, seq.payloads[i], previous ? &*previous : nullptr);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->width, 40u);
      EXPECT_EQ(f->height, 20u);
      EXPECT_EQ(f->rgba, seq.expected[i]);
      previous = std::move(f);
    }
  }
}

TEST(ScreenVideoTest, ThePublishedPayloadsDecodeAsFfmpegDecodesThem) {
  test::TempDir tmp;
  for (std::uint8_t codec : {3, 6}) {
    SCOPED_TRACE(int{codec});
    const Sequence seq = published_sequence(codec);
    const auto flv = tmp.path() / "published.flv";
    test::write_flv(flv, seq.payloads);
    auto theirs = ffmpeg_decode(flv, 40, 20);
    ASSERT_EQ(theirs.size(), seq.payloads.size());
    std::optional<VideoFrame> previous;
    for (std::size_t i = 0; i < seq.payloads.size(); ++i) {
      SCOPED_TRACE(i);
      auto ours = decode(codec, seq.payloads[i], previous ? &*previous : nullptr);
      ASSERT_TRUE(ours);
      EXPECT_EQ(ours->rgba, theirs[i]);
      previous = std::move(ours);
    }
  }
}

TEST(ScreenVideoTest, StreamsOfFfmpegsEncoderDecodeAsFfmpegDecodesThem) {
  test::TempDir tmp;
  // 100 × 60 is no multiple of the encoder's blocks. FFmpeg's encoder writes key frames only;
  // delta frames with unchanged blocks are checked against its decoder above.
  const auto flv = tmp.path() / "made.flv";
  auto made =
      platform::run(platform::Command{"ffmpeg",
                                      {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=100x60:rate=10",
                                       "-frames:v", "9", "-c:v", "flashsv", "-f", "flv", flv.string()},
                                      platform::Stdio::Null,
                                      platform::Stdio::Null,
                                      platform::Stdio::Capture});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : "ffmpeg did not start");
  auto payloads = test::flv_video_payloads(flv);
  auto theirs = ffmpeg_decode(flv, 100, 60);
  ASSERT_EQ(payloads.size(), 9u);
  ASSERT_EQ(theirs.size(), 9u);
  ASSERT_NE(theirs[0], theirs[8]) << "the test picture should move";
  std::optional<VideoFrame> previous;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(payloads[i][0], 0x13) << "byte 0 is the frame type (key) and the codec (3)";
    auto ours = decode_screen_video_v1(payloads[i], previous ? &*previous : nullptr, {100, 60});
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->rgba, theirs[i]);
    previous = std::move(ours);
  }
}

TEST(ScreenVideoTest, BlockSidesComeFromTheirFourBitFields) {
  // Block byte fields 1 and 0: blocks 32 wide and 16 high; a 70 × 40 picture is 3 × 3 blocks.
  const RgbPicture p = pattern(70, 40, 3);
  const Bytes payload = test::screen_video_payload(p, {.block_width = 32, .block_height = 16});
  EXPECT_EQ(payload[1] >> 4, 1);
  EXPECT_EQ(payload[3] >> 4, 0);
  log::Capture logs;
  auto f = decode_screen_video_v1(payload, nullptr, kBound);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, opaque(p));
  EXPECT_EQ(logs.count(log::Level::Info,
                       fmt::format("[VideoDecoder] ScreenVideo V1: 70x40, block=32x16, grid=3x3, keyframe=true, "
                                   "data={} bytes",
                                   payload.size())),
            1u);
}

TEST(ScreenVideoTest, DeltaFramesBuildOnlyOnAPreviousFrameOfTheSameSize) {
  const RgbPicture p = pattern(20, 10, 1);
  const Bytes all_unchanged =
      test::screen_video_payload(p, {.key_frame = false, .unchanged = [](std::uint32_t) { return true; }});
  VideoFrame same{opaque(pattern(20, 10, 9)), 20, 10};
  VideoFrame other{opaque(pattern(10, 20, 9)), 10, 20};
  struct Row {
    const char* name;
    const VideoFrame* previous;
    Bytes want;
  };
  const Row rows[] = {
      {"same size: kept", &same, same.rgba},
      {"other size: transparent", &other, Bytes(20 * 10 * 4, 0)},
      {"none: transparent", nullptr, Bytes(20 * 10 * 4, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto f = decode_screen_video_v1(all_unchanged, r.previous, kBound);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rgba, r.want);
  }
  // A key frame never starts from the previous picture, and the previous one is not changed.
  const VideoFrame before = same;
  Bytes key_unchanged = all_unchanged;
  key_unchanged[0] = 0x13;
  auto f = decode_screen_video_v1(key_unchanged, &same, kBound);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, Bytes(20 * 10 * 4, 0));
  EXPECT_EQ(same, before);
}

TEST(ScreenVideoTest, RefusedPayloads) {
  const Bytes good = test::screen_video_payload(pattern(20, 10, 0), {});
  Bytes zero_width = good;
  zero_width[1] &= 0xF0;
  zero_width[2] = 0;
  struct Row {
    const char* name;
    Bytes payload;
    ScreenVideoBound bound;
    const char* warning;
  };
  const Row rows[] = {
      {"4 bytes", Bytes(good.begin(), good.begin() + 4), kBound, "[VideoDecoder] ScreenVideo data too short: 4 bytes"},
      {"empty", {}, kBound, "[VideoDecoder] ScreenVideo data too short: 0 bytes"},
      {"width 0", zero_width, kBound, "[VideoDecoder] Invalid video dimensions: 0x10"},
      {"wider than the stream", good, {19, 10}, "[VideoDecoder] Invalid video dimensions: 20x10"},
      {"higher than the stream", good, {20, 9}, "[VideoDecoder] Invalid video dimensions: 20x10"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log::Capture logs;
    EXPECT_FALSE(decode_screen_video_v1(r.payload, nullptr, r.bound));
    EXPECT_EQ(logs.count(log::Level::Warn, r.warning), 1u);
  }
}

TEST(ScreenVideoTest, DamagedAndMissingBlocksKeepWhatTheFrameStartedWith) {
  const RgbPicture p = pattern(32, 16, 5);  // two blocks side by side
  Bytes payload = test::screen_video_payload(p, {});
  const std::size_t first_len = (std::size_t{payload[5]} << 8) | payload[6];
  // Damage the first block's zlib data; cut the second block off entirely.
  Bytes damaged(payload.begin(), payload.begin() + 7 + static_cast<std::ptrdiff_t>(first_len));
  damaged[8] ^= 0xFF;
  damaged[9] ^= 0xFF;
  log::Capture logs;
  auto f = decode_screen_video_v1(damaged, nullptr, kBound);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, Bytes(32 * 16 * 4, 0));
  EXPECT_EQ(logs.count(log::Level::Warn, "[VideoDecoder] ScreenVideo frame has damaged blocks"), 1u);

  // The first block alone: the second stays transparent.
  Bytes first_only(payload.begin(), payload.begin() + 7 + static_cast<std::ptrdiff_t>(first_len));
  f = decode_screen_video_v1(first_only, nullptr, kBound);
  ASSERT_TRUE(f);
  const Bytes full = opaque(p);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const std::size_t i = (std::size_t{y} * 32 + x) * 4;
      const Bytes got(f->rgba.begin() + static_cast<std::ptrdiff_t>(i),
                      f->rgba.begin() + static_cast<std::ptrdiff_t>(i + 4));
      const Bytes want = x < 16 ? Bytes(full.begin() + static_cast<std::ptrdiff_t>(i),
                                        full.begin() + static_cast<std::ptrdiff_t>(i + 4))
                                : Bytes(4, 0);
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
}

// A key frame of one 16 × 16 block whose data (for version 2 from its format byte on) is `block`.
Bytes one_block_payload(std::uint8_t codec, const Bytes& block) {
  Bytes out{static_cast<std::uint8_t>(0x10 | codec), 0x00, 16, 0x00, 16};
  if (codec == 6) out.push_back(0);  // flags: no palette, no key-frame image
  out.push_back(static_cast<std::uint8_t>(block.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A block's stream must give at least the block's pixels: bytes beyond them are not read, and a
// stream that ends early, is cut off or needs a preset dictionary leaves the block as it was.
// A version 2 block of no rows needs a stream that ends.
TEST(ScreenVideoTest, ABlockStreamGivesExactlyTheBlocksPixels) {
  const RgbPicture p = pattern(16, 16, 7);
  Bytes bgr;  // the block's pixels as its stream holds them: BGR, rows bottom-up
  for (std::uint32_t y = 16; y-- > 0;) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t* px = p.rgb.data() + (y * 16 + x) * 3;
      bgr.insert(bgr.end(), {px[2], px[1], px[0]});
    }
  }
  const Bytes whole = test::zlib_compress(bgr);
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const Bytes longer = test::zlib_compress(joined(bgr, Bytes(30, 0xAB)));
  const Bytes shorter = test::zlib_compress(Bytes(bgr.begin(), bgr.end() - 3));
  // The header's FDICT bit set (0x78 0x20 keeps its check), then a dictionary id.
  const Bytes with_dictionary = joined({0x78, 0x20, 0, 0, 0, 1}, Bytes(whole.begin() + 2, whole.end()));
  const Bytes empty_stream = test::zlib_compress({});
  const Bytes no_rows{0x04, 0, 0};  // version 2 format byte with a row range of 0 rows from 0
  struct Row {
    const char* name;
    std::uint8_t codec;
    Bytes block;
    bool decoded;  // the block's pixels are in the frame
    bool damaged;  // the frame is reported as having damaged blocks
  };
  const Row rows[] = {
      {"the block's bytes", 3, whole, true, false},
      {"more bytes than the block", 3, longer, true, false},
      {"fewer bytes than the block", 3, shorter, false, true},
      {"cut off", 3, cut, false, true},
      {"a preset dictionary", 3, with_dictionary, false, true},
      {"version 2, the block's bytes", 6, joined({0x00}, whole), true, false},
      {"version 2, no rows, an empty stream", 6, joined(no_rows, empty_stream), false, false},
      {"version 2, no rows, a cut stream", 6, joined(no_rows, Bytes(empty_stream.begin(), empty_stream.begin() + 2)),
       false, true},
      {"version 2, no rows, a stream of pixels", 6, joined(no_rows, whole), false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log::Capture logs;
    auto f = decode(r.codec, one_block_payload(r.codec, r.block), nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rgba, r.decoded ? opaque(p) : Bytes(16 * 16 * 4, 0));
    EXPECT_EQ(logs.count(log::Level::Warn, "[VideoDecoder] ScreenVideo frame has damaged blocks"), r.damaged ? 1u : 0u);
  }
}

// Regression: a version 2 packet that ended right after a block's length field had the decoder
// read the block's format byte one past the packet. A packet cut anywhere inside a block's head
// leaves the block as it was and reports the frame damaged (run under the sanitizer build).
TEST(ScreenVideoTest, APacketCutInsideABlockHeadKeepsTheBlock) {
  const Bytes stream = test::zlib_compress(Bytes(16 * 16 * 3, 0x40));
  struct Row {
    const char* name;
    std::uint8_t codec;
    Bytes block;       // the block as written, its length field saying all of it
    std::size_t kept;  // bytes of the block the packet keeps
  };
  const Row rows[] = {
      {"version 1, after the length", 3, stream, 0},
      {"version 2, after the length", 6, joined({0x00}, stream), 0},
      {"version 2, after a format byte with a row range", 6, joined({0x04, 0, 16}, stream), 1},
      {"version 2, inside the row range", 6, joined({0x04, 0, 16}, stream), 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A copy of its own size, so that a read past its end leaves the allocation.
    const Bytes whole = one_block_payload(r.codec, r.block);
    const Bytes payload(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(r.block.size() - r.kept));
    log::Capture logs;
    const auto f = decode(r.codec, payload, nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rgba, Bytes(16 * 16 * 4, 0));
    EXPECT_EQ(logs.count(log::Level::Warn, "[VideoDecoder] ScreenVideo frame has damaged blocks"), 1u);
  }
}

TEST(ScreenVideoTest, VersionTwoRowRangesAndUnsupportedPackets) {
  const RgbPicture a = pattern(16, 16, 0), b = pattern(16, 16, 50);
  auto key = decode_screen_video_v2(test::screen_video_payload(a, {.codec = 6}), nullptr, kBound);
  ASSERT_TRUE(key);
  // Rows 4..9 from the bottom of the only block: picture rows 6..11 from the top.
  auto part = decode_screen_video_v2(
      test::screen_video_payload(
          b, {.codec = 6, .key_frame = false, .row_range = std::pair<std::uint8_t, std::uint8_t>{4, 6}}),
      &*key, kBound);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->rgba, opaque(patched(a, b, 0, 6, 16, 12)));

  Bytes primed = test::screen_video_payload(b, {.codec = 6});
  primed[8] |= 0x02;  // the block's format byte asks for zlib priming
  struct Row {
    const char* name;
    Bytes payload;
    const char* warning;
  };
  const Row rows[] = {
      {"palette", test::screen_video_payload(b, {.codec = 6, .v2_flags = 0x01}),
       "[VideoDecoder] ScreenVideo V2 with palette information is not supported"},
      {"key-frame image", test::screen_video_payload(b, {.codec = 6, .v2_flags = 0x02}),
       "[VideoDecoder] ScreenVideo V2 with a key-frame image is not supported"},
      {"zlib priming", primed, "[VideoDecoder] ScreenVideo V2 block format 0x02 is not supported"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log::Capture logs;
    EXPECT_FALSE(decode_screen_video_v2(r.payload, &*key, kBound));
    EXPECT_EQ(logs.count(log::Level::Warn, r.warning), 1u);
  }
}

}  // namespace
}  // namespace kestrel
