/*
 * Checks two ways to get pictures from a movie's video stream: decode_video_frame turns one
 * payload into one picture, and VideoDecoder reads raw RGBA frames from the pipe of an FFmpeg
 * process. The decoder tests follow one path: start writes an uncompressed copy of the movie and
 * launches FFmpeg, read_frame moves forward through the pipe, restart begins again at frame 0, and
 * dropping the decoder removes the copy. A scripted fake gives bytes, exit codes and signals; the
 * real program is compared with frames it decodes by itself. Both fixtures set TMPDIR to a private
 * folder to count leftovers.
 */
#include "engine/media/video_decoder.h"

#include "base/log.h"
#include "engine/media/process_registry.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/real_ffmpeg.h"
#include "support/screen_video_packets.h"
#include "support/swf_builder.h"
#include "support/zlib_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Px = std::array<std::uint8_t, 4>;

// The id 7 comes back in the expected texts: "stream id=7" in the codec warning and "-map 0:i:7"
// on FFmpeg's command line. Codec 2 is the one logged as H263.
Character::VideoStream stream_of(std::uint16_t w, std::uint16_t h, std::uint8_t codec = 2) {
  return {.id = 7, .num_frames = 8, .width = w, .height = h, .codec = codec};
}

Px pixel(const VideoFrame& f, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, four bytes a pixel: in a picture 40 wide, (0, 16)
  // starts at byte 2560. Nothing checks the range, so callers assert the picture's size first.
  std::size_t i = (std::size_t{y} * f.width + x) * 4;
  return {f.rgba[i], f.rgba[i + 1], f.rgba[i + 2], f.rgba[i + 3]};
}

Bytes read_all(const fs::path& p) {
  // A file that cannot be opened reads as empty, so it shows up as a failed comparison and not as
  // an error here.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- decode_video_frame ----

TEST(DecodeVideoFrameTest, EmptyPayloadGivesNothing) {
  // 2 takes the checkerboard path, 3 and 6 the native decoder. An empty payload has to be dropped
  // before either, which is why codec 2 must not log its usual warning.
  for (std::uint8_t codec : {2, 3, 6}) {
    SCOPED_TRACE(int{codec});
    log::Capture logs;
    EXPECT_FALSE(decode_video_frame({}, stream_of(32, 32, codec), nullptr));
    EXPECT_TRUE(logs.find(log::Level::Warn, "").empty());
  }
}

TEST(DecodeVideoFrameTest, OtherCodecsGiveACheckerboardOfTheStreamSize) {
  // Codec numbers with the names the warning prints for them. 9 has no name and is shown by its
  // number.
  const std::pair<std::uint8_t, const char*> rows[] = {{2, "H263"},         {0, "None"}, {4, "Vp6"},
                                                       {5, "Vp6WithAlpha"}, {7, "H264"}, {9, "Unknown(9)"}};
  const Bytes payload{0x00, 0x01, 0x02};
  for (const auto& [codec, name] : rows) {
    SCOPED_TRACE(name);
    log::Capture logs;
    auto f = decode_video_frame(payload, stream_of(40, 20, codec), nullptr);
    EXPECT_EQ(logs.count(log::Level::Warn, fmt::format("[VideoDecoder] Unsupported codec {} for stream id=7), use "
                                                       "decode_all_video_frames with ffmpeg",
                                                       name)),
              1u);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->width, 40u);
    ASSERT_EQ(f->height, 20u);
    ASSERT_EQ(f->rgba.size(), 40u * 20 * 4);
    // The squares are 16 pixels wide and the colour follows the parity of x / 16 + y / 16. (39,
    // 19) gives 2 + 1, which is odd, so it differs from the corner; (32, 0) gives 2 + 0 and
    // matches it.
    const Px same{60, 60, 80, 255}, differ{40, 40, 60, 255};
    EXPECT_EQ(pixel(*f, 0, 0), same);
    EXPECT_EQ(pixel(*f, 15, 15), same);
    EXPECT_EQ(pixel(*f, 16, 0), differ);
    EXPECT_EQ(pixel(*f, 0, 16), differ);
    EXPECT_EQ(pixel(*f, 16, 16), same);
    EXPECT_EQ(pixel(*f, 39, 19), differ);
    EXPECT_EQ(pixel(*f, 32, 0), same);
  }
}

TEST(DecodeVideoFrameTest, ScreenVideoStreamsDecodeNatively) {
  // A 32×16 key frame whose data covers the first 16×16 block only (red), the second block
  // written as unchanged.
  test::RgbPicture red{32, 16, {}};
  for (int i = 0; i < 32 * 16; ++i) red.rgb.insert(red.rgb.end(), {255, 0, 0});
  const Px kRed{255, 0, 0, 255};
  struct Row {
    std::uint8_t codec;
    Px uncovered;
  };
  // With no previous frame, an unchanged block has nothing to show. Codec 3 leaves such pixels
  // fully transparent, codec 6 leaves them opaque black.
  for (const Row& r : {Row{3, {0, 0, 0, 0}}, Row{6, {0, 0, 0, 255}}}) {
    SCOPED_TRACE(int{r.codec});
    // Blocks are 16 pixels wide here, so block 1 is the right half, x 16 to 31, and the only one
    // left out.
    const Bytes key = test::screen_video_payload(
        red, {.codec = r.codec, .unchanged = [](std::uint32_t block) { return block == 1; }});
    log::Capture logs;
    auto f = decode_video_frame(key, stream_of(32, 16, r.codec), nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(pixel(*f, 0, 0), kRed);
    EXPECT_EQ(pixel(*f, 15, 15), kRed);
    EXPECT_EQ(pixel(*f, 16, 0), r.uncovered);
    EXPECT_EQ(pixel(*f, 31, 15), r.uncovered);
    EXPECT_EQ(logs.count(log::Level::Warn, "Unsupported codec"), 0u);

    // A delta frame whose blocks are all unchanged shows the previous frame.
    const Bytes delta = test::screen_video_payload(
        red, {.codec = r.codec, .key_frame = false, .unchanged = [](std::uint32_t) { return true; }});
    // The caller supplies the previous frame. Whole pictures are compared, so the uncovered half
    // has to carry over with its alpha as well.
    auto next = decode_video_frame(delta, stream_of(32, 16, r.codec), &*f);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *f);

    // The picture is bounded by the stream record's size.
    EXPECT_FALSE(decode_video_frame(key, stream_of(31, 16, r.codec), nullptr));
  }
  // Data the native decoder refuses gives nothing.
  EXPECT_FALSE(decode_video_frame(Bytes{0x16, 0, 1}, stream_of(32, 16, 6), nullptr));
}

// ---- VideoDecoder over a fake FFmpeg ----

test::FakeReply reply(std::string out, double sleep_secs = 0) {
  test::FakeReply r;
  r.stdout_text = std::move(out);
  r.sleep_secs = sleep_secs;
  return r;
}

// Frame i of a 2×1 stream: eight bytes of the letter 'A' + i.
std::string fake_frames(int count, std::size_t extra_bytes = 0) {
  // fake_frames(2, 4) is eight 'A', eight 'B' and four 'z': 20 bytes, which end halfway through a
  // third frame. A 2×1 RGBA frame takes 2 × 1 × 4 = 8 bytes.
  std::string out;
  for (int i = 0; i < count; ++i) out.append(8, static_cast<char>('A' + i));
  out.append(extra_bytes, 'z');
  return out;
}

// The expected counterpart of fake_frames: frame 5 is eight times 'F', so a read that lands on the
// wrong frame is seen at once.
Bytes frame_bytes(int i) { return Bytes(8, static_cast<std::uint8_t>('A' + i)); }

// Gives each test its own temporary folder and its own place for the fake executable. A test calls
// fake() before VideoDecoder::start, because start looks the program up and launches it.
class VideoDecoderFakeTest : public testing::Test {
 protected:
  VideoDecoderFakeTest() {
    fs::create_directories(temp_dir());
    fs::create_directories(ffmpeg_dir());
    // With a folder used by nobody else, the files temp_files() finds are the decoder's copies.
    env_.set("TMPDIR", temp_dir().string());
    // resolve_ffmpeg_path finds <source dir>/3rd/ffmpeg/ffmpeg before the one on PATH.
    env_.set("KESTREL_SOURCE_DIR", (tmp_.path() / "src").string());
  }

  fs::path temp_dir() const { return tmp_.path() / "tmp"; }
  fs::path ffmpeg_dir() const { return tmp_.path() / "src" / "3rd" / "ffmpeg"; }
  test::FakeFfmpeg& fake(test::FakeReply reply) {
    // emplace destroys the fake of an earlier call, so a test can install a new answer for each
    // row. A reference returned before that is then no longer valid.
    fake_.emplace(ffmpeg_dir());
    fake_->otherwise(std::move(reply));
    return *fake_;
  }
  // The files in the temporary folder.
  std::vector<fs::path> temp_files() const {
    // Directory order is unspecified. The tests can still compare the list directly, since they
    // expect at most one file.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp_dir())) out.push_back(e.path());
    return out;
  }

  // A compressed movie: the copy FFmpeg reads is its uncompressed form.
  const Bytes movie_ = test::SwfBuilder().show_frame().end().zws();
  // Built from the same tags as movie_, so the decoder's copy can be compared with it byte by
  // byte.
  const Bytes uncompressed_ = test::SwfBuilder().show_frame().end().fws();
  const AppSettings settings_;
  // Declared before env_ and fake_, so it is destroyed after them and the folder outlasts the fake
  // installed in it.
  test::TempDir tmp_;
  test::ScopedEnv env_;
  std::optional<test::FakeFfmpeg> fake_;
};

// An FFmpeg that delivers its frames and then stays alive, so restarting and dropping the
// decoder have a running process to stop.
constexpr double kStaysAlive = 300;

TEST_F(VideoDecoderFakeTest, ReadsForwardSkipsAndRestartsForAnEarlierFrame) {
  auto& ffmpeg = fake(reply(fake_frames(8), kStaysAlive));
  log::Capture logs;
  auto d = VideoDecoder::start(movie_, stream_of(2, 1), settings_);
  ASSERT_TRUE(d);
  EXPECT_EQ(logs.count(log::Level::Info,
                       "[VideoDecoder] Starting streaming decode: 2x1, codec=H263, ffmpeg=" + ffmpeg.path().string()),
            1u);
  EXPECT_EQ(d->frame_size(), 8u);
  // start consumes no frame: the position is that of the next frame in the pipe, and it moves only
  // through read_frame.
  EXPECT_EQ(d->next_frame(), 0u);

  auto f = d->read_frame(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, frame_bytes(0));
  EXPECT_EQ(f->width, 2u);
  EXPECT_EQ(f->height, 1u);

  // The copy FFmpeg reads: one uniquely named file holding the movie uncompressed, named on the
  // command line, which picks the record's stream by its id and asks for the record's size.
  auto files = temp_files();
  ASSERT_EQ(files.size(), 1u);
  // Kept by value because files is filled again after the restart, where the new name must differ
  // from this one.
  const fs::path first_copy = files[0];
  EXPECT_EQ(first_copy, d->temp_path());
  EXPECT_TRUE(std::regex_match(
      first_copy.filename().string(),
      std::regex("kestrel_stream_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.swf")));
  EXPECT_EQ(read_all(first_copy), uncompressed_);
  // Mode 0600: the copy is readable and writable by its owner and closed to group and others.
  EXPECT_EQ(fs::status(first_copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // ElementsAre with a single element also proves that one start launched FFmpeg once.
  EXPECT_THAT(ffmpeg.calls(), testing::ElementsAre("-y -i " + first_copy.string() +
                                                   " -map 0:i:7 -f rawvideo -pix_fmt rgba -s 2x1 -vcodec rawvideo "
                                                   "-loglevel warning pipe:1"));

  f = d->read_frame(5);  // skips frames 1 to 4
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, frame_bytes(5));
  // After a successful read of frame n the position is n + 1. The skipped frames were consumed
  // too, so they cannot be asked for any more.
  EXPECT_EQ(d->next_frame(), 6u);

  EXPECT_FALSE(d->read_frame(3));  // behind the pipe: the caller restarts
  // A refused request reads nothing from the pipe, so the decoder is still usable for frame 6 and
  // later. Going backwards is a normal event and logs no warning.
  EXPECT_EQ(d->next_frame(), 6u);
  EXPECT_TRUE(logs.find(log::Level::Warn, "").empty());

  // A pipe cannot be rewound, so going back means a new process that decodes from frame 0 again.
  ASSERT_TRUE(d->restart(movie_, stream_of(2, 1), settings_));
  EXPECT_EQ(d->next_frame(), 0u);
  files = temp_files();
  ASSERT_EQ(files.size(), 1u) << "the old copy is removed";
  EXPECT_NE(files[0], first_copy);
  EXPECT_EQ(files[0], d->temp_path());

  f = d->read_frame(3);  // skips frames 0 to 2
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, frame_bytes(3));
  EXPECT_EQ(d->next_frame(), 4u);
  // One launch for start and one for restart. Skipping forward within the pipe needs no further
  // process.
  EXPECT_EQ(ffmpeg.calls().size(), 2u);

  // The fake is still in its 300 second sleep here, so dropping the decoder has to stop a live
  // process before the test can finish promptly.
  d.reset();
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(VideoDecoderFakeTest, AStreamThatEndsEarlyAnswersNothingWithAWarning) {
  fake(reply(fake_frames(2, 4)));  // two frames and half of a third
  auto d = VideoDecoder::start(movie_, stream_of(2, 1), settings_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->read_frame(0));
  ASSERT_TRUE(d->read_frame(1));

  // Opened after the two good reads, so the counts below concern only the failing ones.
  log::Capture logs;
  // The read takes the four bytes that are left and then meets the end. The position stays at 2
  // because no whole frame was delivered.
  EXPECT_FALSE(d->read_frame(2));
  EXPECT_EQ(logs.count(log::Level::Warn,
                       "[VideoDecoder] Failed to read frame 2 from stream: stream ended after 4 of 8 bytes"),
            1u);
  EXPECT_EQ(d->next_frame(), 2u);

  // The end is met while discarding frames 2 to 5, which has a message of its own: it names both
  // the frame wanted and the position reached.
  EXPECT_FALSE(d->read_frame(6));
  EXPECT_EQ(logs.count(log::Level::Warn, "[VideoDecoder] Stream ended while skipping to frame 6 (at 2)"), 1u);
  // The partial frame was used up by the first attempt, so the same request now reports 0 of 8
  // bytes instead of 4.
  EXPECT_FALSE(d->read_frame(2));
  EXPECT_EQ(logs.count(log::Level::Warn,
                       "[VideoDecoder] Failed to read frame 2 from stream: stream ended after 0 of 8 bytes"),
            1u);
}

// DeadDecoderFreezesTheVideo: how the decoding FFmpeg ended decides whether the stream's end is
// a failure. Killed (or failed after frames) it is, with the cause; a normal end (exit 0), or a
// stream FFmpeg refuses before its first frame, only ends the pictures.
TEST_F(VideoDecoderFakeTest, ADecoderThatDiesEarlyReportsWhy) {
  // A signal of 0 stands for a normal exit with exit_code. No failure text means that failure()
  // must stay empty although the read itself gives nothing.
  struct Row {
    const char* name;
    int frames;
    int exit_code;
    int signal;
    std::string stderr_text;
    std::optional<std::string> failure;
  };
  // The cause is the signal when the process was killed and otherwise its error output, whose
  // final newline is dropped. Exit code 1 counts as a failure only after frames were delivered:
  // the last row exits with 1 too, but before frame 0.
  const Row rows[] = {
      {"killed after two frames", 2, 0, SIGKILL, "",
       "Render error: Video stream decoder ended early at frame 2: signal: 9 (SIGKILL)"},
      {"failed after two frames", 2, 1, 0, "Error while decoding stream #0:1\n",
       "Render error: Video stream decoder ended early at frame 2: Error while decoding stream #0:1"},
      {"stream ends after two frames", 2, 0, 0, "", std::nullopt},
      {"stream refused before its first frame", 0, 1, 0, "Stream map '0:i:7' matches no streams.", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakeReply answer = reply(fake_frames(r.frames));
    answer.exit_code = r.exit_code;
    answer.kill_signal = r.signal;
    answer.stderr_text = r.stderr_text;
    fake(answer);
    auto d = VideoDecoder::start(movie_, stream_of(2, 1), settings_);
    ASSERT_TRUE(d);
    for (int i = 0; i < r.frames; ++i) ASSERT_TRUE(d->read_frame(static_cast<std::uint32_t>(i)));
    // Asks for one frame beyond the first absent one, so the end is met while skipping. With two
    // frames the request is for frame 3, yet the failure names frame 2, where the stream broke
    // off.
    EXPECT_FALSE(d->read_frame(static_cast<std::uint32_t>(r.frames) + 1));
    if (r.failure) {
      ASSERT_TRUE(d->failure());
      EXPECT_EQ(d->failure()->display(), *r.failure);
    } else {
      // The message after << is evaluated only when the expectation fails, so failure() is not
      // dereferenced while it is empty.
      EXPECT_FALSE(d->failure()) << d->failure()->display();
    }
  }
}

// StalledChildCannotBeCancelled: a decoder stopped by SIGSTOP with its pipe open. The run's
// cancel ends the wait for its next frame, and so does the program's close (through the
// registry, which kills it).
TEST_F(VideoDecoderFakeTest, AStoppedDecoderIsReachedByTheCancelAndByTheClose) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "program close" : "run cancel");
    test::FakeReply answer = reply(fake_frames(1));
    // The fake writes frame 0 and then stops itself. A stopped process keeps its end of the pipe
    // open, so the reader gets neither data nor an end of file.
    answer.kill_signal = SIGSTOP;
    fake(answer);
    auto d = VideoDecoder::start(movie_, stream_of(2, 1), settings_);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->read_frame(0));
    // Must be declared before pending: the future from std::async waits for its task when
    // destroyed, and the task still uses this flag and d.
    std::atomic<bool> cancel{false};
    auto pending = std::async(std::launch::async, [&] { return d->read_frame(1, &cancel); });
    // A timeout is the wanted result: it shows that the read is really blocked before anything
    // tries to end it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it waits";
    if (by_close) {
      // Goes through the process registry and does not touch d. SIGKILL also ends a process that
      // is stopped, after which the pipe closes.
      kill_all_ffmpeg();
    } else {
      cancel.store(true);
    }
    // The 60 seconds are only an upper bound; the wait returns as soon as the read does.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    ASSERT_TRUE(d->failure());
    // The two causes stay distinguishable: a cancel is reported as the user's choice, a killed
    // process as a decoder that ended at the frame being waited for.
    EXPECT_EQ(d->failure()->display(),
              by_close ? "Render error: Video stream decoder ended early at frame 1: signal: 9 (SIGKILL)"
                       : "Job error: Cancelled by user");
    d.reset();
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }
}

TEST_F(VideoDecoderFakeTest, FailedStartsLeaveNoCopyBehind) {
  struct Row {
    const char* name;
    Character::VideoStream stream;
    // Fake installs a working program that must never be launched, as the size is refused first.
    // NotExecutable and NoTempFolder use a good size and fail later, in launching and in writing
    // the copy.
    enum { Fake, NotExecutable, NoTempFolder } setup;
    const char* warning;
  };
  // 65535 × 65535 × 4 is about 17 GB for a single frame, and the product does not fit 32 bits. A
  // null warning leaves the log unchecked for that row.
  const Row rows[] = {
      {"width 0", stream_of(0, 240), Row::Fake, nullptr},
      {"height 0", stream_of(240, 0), Row::Fake, nullptr},
      {"over the frame limit", stream_of(65535, 65535), Row::Fake,
       "[VideoDecoder] Stream size 65535x65535 is too large to decode"},
      {"ffmpeg cannot be started", stream_of(2, 1), Row::NotExecutable, nullptr},
      {"no temporary folder", stream_of(2, 1), Row::NoTempFolder, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::ScopedEnv env;
    // Removes the program left by the row before, so that each row starts without one.
    fs::remove_all(ffmpeg_dir() / "ffmpeg");
    if (r.setup == Row::NotExecutable) {
      // The temporary stream is closed at the end of this statement. The file is then found at the
      // usual place, but it has no execute permission, so launching it fails.
      std::ofstream(ffmpeg_dir() / "ffmpeg") << "#!/bin/sh\n";
      fs::permissions(ffmpeg_dir() / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    } else {
      fake(reply(fake_frames(8)));
    }
    if (r.setup == Row::NoTempFolder) env.set("TMPDIR", (tmp_.path() / "missing").string());

    log::Capture logs;
    EXPECT_FALSE(VideoDecoder::start(movie_, r.stream, settings_));
    // Matters most for the program that cannot be launched: the copy meant for it must not stay
    // behind.
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
    // Limited to these rows because fake_ is not renewed for NotExecutable and would still be the
    // fake of an earlier row.
    if (r.setup == Row::Fake) {
      EXPECT_TRUE(fake_->calls().empty()) << "FFmpeg is not started";
    }
    if (r.warning) {
      EXPECT_EQ(logs.count(log::Level::Warn, r.warning), 1u);
    }
  }
}

TEST_F(VideoDecoderFakeTest, AFailedRestartKeepsAStoppedDecoderUntilDropped) {
  fake(reply(fake_frames(8), kStaysAlive));
  auto d = VideoDecoder::start(movie_, stream_of(2, 1), settings_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->read_frame(0));
  const fs::path copy = d->temp_path();

  // Width 0 is refused as it is by start. The object survives the failure with its process stopped
  // and its old copy in place, and only dropping it cleans up.
  EXPECT_FALSE(d->restart(movie_, stream_of(0, 1), settings_));
  // Frames the stopped process had already written are not handed out.
  log::Capture logs;
  // The fake had all eight frames to write, so frame 1 may already be in the pipe; it must not
  // come out after the failed restart.
  EXPECT_FALSE(d->read_frame(1));
  EXPECT_EQ(logs.count(log::Level::Warn, "[VideoDecoder] Failed to read frame 1 from stream:"), 1u);
  EXPECT_EQ(temp_files(), std::vector<fs::path>{copy});

  d.reset();
  EXPECT_TRUE(temp_files().empty());
}

// ---- VideoDecoder over the real FFmpeg ----

using test::run_ffmpeg;

// A 2×2 lossless bitmap (32-bit ARGB), which FFmpeg's SWF reader also shows as a video stream.
swf::DefineBitsLossless bitmap(std::uint16_t id) {
  swf::DefineBitsLossless b;
  b.code = 36;
  b.version = 2;
  b.id = id;
  b.format = 5;
  b.width = 2;
  b.height = 2;
  // 2 × 2 pixels of four bytes each, all opaque white. The content is irrelevant, as the bitmap
  // only has to appear as a stream.
  const Bytes argb(16, 0xff);
  b.zlib_data = test::zlib_compress(argb);
  return b;
}

// Runs the decoder against FFmpeg itself. A test calls make_movie() first, which fills movie_ for
// the decoder and reference_ for the comparison.
class VideoDecoderFfmpegTest : public testing::Test {
 protected:
  static constexpr std::uint32_t kW = 64, kH = 48, kFrames = 10;
  // FFmpeg's SWF writer gives its video stream the character id 0.
  static constexpr std::uint16_t kStreamId = 0;

  VideoDecoderFfmpegTest() {
    fs::create_directories(temp_dir());
    env_.set("TMPDIR", temp_dir().string());
    // Without a source folder the bundled location is out of the search, so the program comes from
    // PATH or from the settings.
    env_.unset("KESTREL_SOURCE_DIR");
  }

  fs::path temp_dir() const { return tmp_.path() / "tmp"; }

  // A movie with an embedded H.263 stream written by FFmpeg, repacked as ZWS with a bitmap
  // defined before the stream, and the frames FFmpeg decodes from its own file.
  void make_movie() {
    auto swf = tmp_.path() / "stream.swf";
    // The size in the filter text must agree with kW and kH, since the reference frames are cut by
    // those constants.
    auto made = run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v",
                            std::to_string(kFrames), "-c:v", "flv", swf.string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_bytes;
    const Bytes made_bytes = read_all(swf);
    auto parsed = swf::decompress(made_bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    test::SwfBuilder b;
    // The bitmap goes in front of the copied body, so FFmpeg meets it first and numbers the video
    // as its second stream. Its id 9 differs from kStreamId, so choosing by id stays unambiguous.
    b.version(parsed->header.version)
        .stage(parsed->header.frame_size)
        .frame_rate(parsed->header.frame_rate)
        .frame_count(parsed->header.frame_count)
        .add(bitmap(9))
        .add_bytes(parsed->body);
    movie_ = b.zws();

    // Decoded from the file before the bitmap was added and without VideoDecoder, so the reference
    // does not depend on the code under test.
    auto raw = run_ffmpeg({"-loglevel", "error", "-i", swf.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
    ASSERT_TRUE(raw.status.success()) << raw.stderr_bytes;
    // 64 × 48 × 4 is 12288 bytes a frame, 122880 for ten. reference() relies on this length when
    // it cuts out a frame.
    ASSERT_EQ(raw.stdout_bytes.size(), std::size_t{kW} * kH * 4 * kFrames);
    reference_ = std::move(raw.stdout_bytes);
  }
  Bytes reference(std::uint32_t i) const {
    // Frame 5 starts at byte 61440. i must be below kFrames, or the range runs past the end.
    auto begin = reference_.begin() + static_cast<std::ptrdiff_t>(std::size_t{kW} * kH * 4 * i);
    return Bytes(begin, begin + kW * kH * 4);
  }
  // The size may differ from the encoded one; that is how a test asks for scaled frames.
  Character::VideoStream stream(std::uint16_t w = kW, std::uint16_t h = kH) const {
    return {.id = kStreamId, .num_frames = kFrames, .width = w, .height = h, .codec = 2};
  }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  const AppSettings settings_;
  Bytes movie_;
  std::string reference_;
};

TEST_F(VideoDecoderFfmpegTest, TheFixtureShowsFfmpegABitmapStreamBeforeTheVideo) {
  // An ASSERT inside make_movie() returns only from that function. This wrapper ends the test as
  // well, instead of going on with an empty movie.
  ASSERT_NO_FATAL_FAILURE(make_movie());
  auto fws = swf::uncompressed_file(movie_);
  ASSERT_TRUE(fws);
  auto path = tmp_.path() / "probe.swf";
  // The temporary stream closes at the end of the statement, so the file is complete before FFmpeg
  // opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(fws->data()), static_cast<std::streamsize>(fws->size()));
  // With an input but no output FFmpeg lists the streams on stderr and exits with an error, so the
  // exit status is not checked.
  auto probe = run_ffmpeg({"-hide_banner", "-i", path.string()});
  // The first video stream FFmpeg lists is the bitmap; "0:v:0" would decode it.
  EXPECT_THAT(probe.stderr_bytes, testing::ContainsRegex("Stream #0:0: Video: rawvideo"));
  EXPECT_THAT(probe.stderr_bytes, testing::ContainsRegex("Stream #0:1: Video: flv1"));
}

TEST_F(VideoDecoderFfmpegTest, DeliversTheStreamsFramesInOrderAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(make_movie());
  auto d = VideoDecoder::start(movie_, stream(), settings_);
  ASSERT_TRUE(d);
  // If these two frames were equal, a decoder that delivered the wrong one could pass the
  // comparisons below.
  ASSERT_NE(reference(0), reference(5)) << "the test picture should change between frames";

  auto f = d->read_frame(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, reference(0));
  f = d->read_frame(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, reference(1));
  f = d->read_frame(5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, reference(5));
  EXPECT_FALSE(d->read_frame(3));

  ASSERT_TRUE(d->restart(movie_, stream(), settings_));
  f = d->read_frame(3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, reference(3));
  // Skips frames 4 to 8 and reads the last one, index 9. The request for index 10 further down is
  // then the first beyond the end.
  f = d->read_frame(kFrames - 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, reference(kFrames - 1));

  log::Capture logs;
  EXPECT_FALSE(d->read_frame(kFrames));
  EXPECT_EQ(logs.count(log::Level::Warn, fmt::format("Failed to read frame {} from stream: stream ended", kFrames)),
            1u);

  d.reset();
  EXPECT_TRUE(fs::is_empty(temp_dir()));
}

TEST_F(VideoDecoderFfmpegTest, FramesComeAtTheRecordsSizeWhenTheStreamDecodesToAnother) {
  ASSERT_NO_FATAL_FAILURE(make_movie());
  // A frame is now 40 × 30 × 4 = 4800 bytes. If FFmpeg kept its own size, the 122880 bytes would
  // fill 25 such frames, and the read after the tenth would succeed.
  constexpr std::uint16_t kSmallW = 40, kSmallH = 30;
  auto d = VideoDecoder::start(movie_, stream(kSmallW, kSmallH), settings_);
  ASSERT_TRUE(d);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    auto f = d->read_frame(i);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, kSmallW);
    EXPECT_EQ(f->rgba.size(), std::size_t{kSmallW} * kSmallH * 4);
  }
  // Every frame lined up: the stream ends exactly after the last one.
  log::Capture logs;
  EXPECT_FALSE(d->read_frame(kFrames));
  EXPECT_EQ(logs.count(log::Level::Warn, "stream ended after 0 of"), 1u);
}

TEST_F(VideoDecoderFfmpegTest, FfmpegOnlyAtTheSettingsPathStillDecodes) {
  ASSERT_NO_FATAL_FAILURE(make_movie());
  AppSettings settings;
  // Looked up before PATH is replaced below. make_movie() has to come earlier for the same reason,
  // because it runs FFmpeg from PATH too.
  settings.ffmpeg_path = test::program_on_path("ffmpeg");
  env_.set("PATH", tmp_.path().string());  // no ffmpeg here
  auto d = VideoDecoder::start(movie_, stream(), settings);
  ASSERT_TRUE(d);
  auto f = d->read_frame(2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba, reference(2));
}

TEST_F(VideoDecoderFfmpegTest, AMovieWithoutThatStreamAnswersNothing) {
  // One empty frame and no video. It is uncompressed already, a form that start accepts as well.
  const Bytes movie = test::SwfBuilder().show_frame().fws();
  auto d = VideoDecoder::start(movie, stream(), settings_);
  ASSERT_TRUE(d);  // FFmpeg starts; it finds nothing to map and ends
  log::Capture logs;
  EXPECT_FALSE(d->read_frame(0));
  EXPECT_EQ(logs.count(log::Level::Warn, "[VideoDecoder] Failed to read frame 0 from stream: stream ended after 0 of"),
            1u);
  d.reset();
  EXPECT_TRUE(fs::is_empty(temp_dir()));
}

}  // namespace
}  // namespace kestrel
