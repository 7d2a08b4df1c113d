/*
 * Checks how an image sequence export picks, creates and names its folder, and what the frame
 * files in it hold. The folder tests follow the export's order: work out the wanted path, create
 * the folder under a staged temporary path, then give it its final name. The frame tests write
 * through write_image_frame and read the result back from disk, by decoding it, comparing exact
 * bytes or checking file sizes. Failures are checked by their full display text in most cases, so
 * a change of wording in the engine shows up here. Tests that touch the disk each work in a
 * temporary folder of their own.
 */
#include "engine/frame/image_sequence.h"

#include "base/log.h"
#include "engine/image/image_codec.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Stream-buffer iterators take the bytes raw, with no white space skipped. A file that can't be
// opened gives an empty vector, so callers assert the write first; otherwise two missing files
// would compare equal.
std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixed seed gives the same bytes on each run. Alpha is random too, so a codec path that
// dropped or premultiplied it would fail a round trip.
std::vector<std::uint8_t> random_rgba(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// The name an export asks for; the folder itself is made under a temporary name and takes this
// one (or the next free one) only when complete.
TEST(ImageSequenceFolder, Names) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  struct Row {
    std::optional<fs::path> output_path;
    OutputFormat format;
    fs::path expected;
  };
  // With no path given, the name is the stem "movie" plus the format's suffix. In the last row
  // fs::path itself would report ".2_jpg_3" as the extension, so a plain extension check would
  // wrongly cut the name to "v1".
  const Row rows[] = {
      {std::nullopt, OutputFormat::PngSeq, out / "movie_png"},
      {out / "clip.jpg", OutputFormat::JpgSeq, out / "clip_jpg"},
      {out / "frames", OutputFormat::TiffSeq, out / "frames"},
      {out / "frames/", OutputFormat::TiffSeq, out / "frames"},
      {out / "new" / "seq", OutputFormat::PngSeq, out / "new" / "seq"},  // no extension: the path itself
      {"clip.tiff", OutputFormat::TiffSeq, out / "clip_tiff"},           // no parent: the output folder
      {out / ".", OutputFormat::BmpSeq, out / "movie_bmp"},              // a folder's own "." names no folder
      // SequenceFolderNameCutAtADot: the job's own folder name keeps the dots of the movie's name.
      {out / "crash-0.5.5-cvs-truncated_png", OutputFormat::PngSeq, out / "crash-0.5.5-cvs-truncated_png"},
      {out / "v1.2_jpg_3", OutputFormat::JpgSeq, out / "v1.2_jpg_3"},  // no extension after the dot counts
  };
  // Two rows expect out/frames and share one output folder. That works only because the call makes
  // the parent and leaves the folder itself unmade.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected.string());
    auto folder = image_sequence_folder(out, r.output_path, "movie", r.format);
    ASSERT_TRUE(folder.has_value()) << folder.error().display();
    EXPECT_EQ(*folder, r.expected);
    EXPECT_TRUE(fs::is_directory(r.expected.parent_path())) << "its parent is made";
    EXPECT_FALSE(fs::exists(r.expected)) << "the folder itself is not";
  }
}

TEST(ImageSequenceFolder, FailuresPutTheirCauseFirst) {
  test::TempDir dir;
  // The temporary stream closes at the end of the statement, so a regular file is in place before
  // the calls below run into it.
  std::ofstream(dir.path() / "blocker") << "x";
  // The parent blocker/sub can't be made beneath a regular file, yet the message names the whole
  // folder that was wanted, movie_png included.
  auto blocked = image_sequence_folder(dir.path() / "blocker" / "sub", std::nullopt, "movie", OutputFormat::PngSeq);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(),
            "Encoder error: Not a directory (os error 20): Failed to create image sequence folder " +
                (dir.path() / "blocker" / "sub" / "movie_png").string());
  // A path that already exists is an error here, not a success, so a sequence can't silently land
  // in something that was there before.
  auto made = create_image_sequence_folder(dir.path() / "blocker");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(),
            "Encoder error: File exists (os error 17): Failed to create image sequence folder " +
                (dir.path() / "blocker").string());
}

// A finished sequence takes its folder's name, or the next free one, and says which; when every
// name is taken, or the folder cannot be named, the run fails with the texts of its own.
TEST(ImageSequenceFolder, AFinishedSequenceTakesAFreeNameAndSaysWhich) {
  test::TempDir dir;
  const fs::path asked = dir.path() / "movie_png";
  // EXPECT_TRUE is used because the ASSERT macros return without a value and can't be used in a
  // lambda that returns one.
  const auto staged_sequence = [&] {
    platform::StagedOutput staged(asked, platform::StagedOutput::Kind::Folder);
    EXPECT_TRUE(create_image_sequence_folder(staged.temp_path()));
    return staged;
  };
  // The order matters: the first pass leaves movie_png on disk, which forces the second pass on to
  // movie_png_1.
  for (const fs::path& expected : {asked, dir.path() / "movie_png_1"}) {
    SCOPED_TRACE(expected.string());
    log::Capture logs;
    auto staged = staged_sequence();
    auto named = name_image_sequence_folder(staged);
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_EQ(*named, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(logs.count(log::Level::Info, "[Encoder] Image sequence folder: " + expected.string()), 1u);
  }

  // The loop above already took movie_png and movie_png_1, so filling 2 to 10000 leaves no name
  // for the search to find.
  for (int n = 2; n <= 10000; ++n) fs::create_directory(dir.path() / ("movie_png_" + std::to_string(n)));
  auto staged = staged_sequence();
  // The path is copied before the naming call so it can be checked afterwards. The staged object
  // is still alive at that check, so the failed call itself must have removed the folder.
  const fs::path temp = staged.temp_path();
  auto full = name_image_sequence_folder(staged);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "Encoder error: Could not allocate a unique image-sequence folder");
  EXPECT_FALSE(fs::exists(temp));

  // A temporary folder that has gone cannot be named.
  fs::remove(asked);
  // No folder is created at this temporary path. Since movie_png has just been freed, the failure
  // comes from the absent source and not from a taken name.
  platform::StagedOutput gone(asked, platform::StagedOutput::Kind::Folder);
  auto unnamed = name_image_sequence_folder(gone);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().display(),
            "Encoder error: No such file or directory (os error 2): Failed to create image sequence folder " +
                asked.string());
}

TEST(ImageFrame, FileNames) {
  // Six digits is a minimum width, not a limit: a seven-digit index is written in full. A format
  // that is not an image sequence, such as Mp4, falls back to .png.
  EXPECT_EQ(image_frame_file_name(7, OutputFormat::PngSeq), "frame_000007.png");
  EXPECT_EQ(image_frame_file_name(1234567, OutputFormat::PngSeq), "frame_1234567.png");
  EXPECT_EQ(image_frame_file_name(0, OutputFormat::BmpSeq), "frame_000000.bmp");
  EXPECT_EQ(image_frame_file_name(10, OutputFormat::JpgSeq), "frame_000010.jpg");
  EXPECT_EQ(image_frame_file_name(10, OutputFormat::TiffSeq), "frame_000010.tiff");
  EXPECT_EQ(image_frame_file_name(10, OutputFormat::Mp4), "frame_000010.png");
}

TEST(ImageFrame, PngAndTiffDecodeBackToTheFrame) {
  test::TempDir dir;
  const auto px = random_rgba(13, 7);
  for (auto [format, file] :
       {std::pair{OutputFormat::PngSeq, "frame_000003.png"}, std::pair{OutputFormat::TiffSeq, "frame_000003.tiff"}}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(write_image_frame(px, 13, 7, dir.path(), 3, format, 80).has_value());
    auto decoded = image::decode_image(read_all(dir.path() / file), image::DecodeLimits{});
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 13u);
    EXPECT_EQ(decoded->height, 7u);
    EXPECT_EQ(decoded->rgba, px);
  }
}

TEST(ImageFrame, BmpOfThreeByTwoFrame) {
  test::TempDir dir;
  // Row 0: red, green, blue; row 1: white, black, (1, 2, 3). Alpha is dropped.
  const std::vector<std::uint8_t> px = {255, 0,   0,   9, 0, 255, 0, 9,   0, 0, 255, 9,
                                        255, 255, 255, 0, 0, 0,   0, 255, 1, 2, 3,   128};
  ASSERT_TRUE(write_image_frame(px, 3, 2, dir.path(), 0, OutputFormat::BmpSeq, 80).has_value());
  // The size 78 is 54 header bytes plus two rows of 12. Each row has 3 × 3 = 9 colour bytes and 3
  // of padding, and pixels are stored blue first, so (1, 2, 3) appears as 3, 2, 1.
  const std::vector<std::uint8_t> expected = {
      'B', 'M', 78,  0, 0,   0,  0,   0, 0,   0,   54,  0,  0, 0, 40, 0,    0,    0, 3, 0,    0,    0, 2,
      0,   0,   0,   1, 0,   24, 0,   0, 0,   0,   0,   24, 0, 0, 0,  0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0,
      0,   0,   0,   0, 0,   0,  0,   0, 255, 255, 255, 0,  0, 0, 3,  2,    1,    0, 0, 0,  // bottom row first, padded to 12 bytes
      0,   0,   255, 0, 255, 0,  255, 0, 0,   0,   0,   0};
  EXPECT_EQ(read_all(dir.path() / "frame_000000.bmp"), expected);
}

TEST(ImageFrame, BmpStrideAndShortBuffers) {
  test::TempDir dir;
  struct Row {
    std::uint32_t width;
    std::size_t file_size;  // 54 + stride × 2
  };
  // Rows are padded to a multiple of 4 bytes: width 1 takes 3 bytes and becomes 4, width 2 goes
  // from 6 to 8, and widths 3 and 4 both end at 12. The width also serves as the frame index,
  // giving each case its own file.
  for (const Row& r : {Row{1, 54 + 8}, Row{2, 54 + 16}, Row{3, 54 + 24}, Row{4, 54 + 24}}) {
    SCOPED_TRACE(r.width);
    const std::vector<std::uint8_t> px(std::size_t{r.width} * 2 * 4, 100);
    ASSERT_TRUE(write_image_frame(px, r.width, 2, dir.path(), r.width, OutputFormat::BmpSeq, 80).has_value());
    EXPECT_EQ(fs::file_size(dir.path() / image_frame_file_name(r.width, OutputFormat::BmpSeq)), r.file_size);
  }

  // Two bytes short: PNG, TIFF and JPEG refuse it, BMP writes it with the cut pixel zero.
  std::vector<std::uint8_t> short_px(2 * 2 * 4 - 2, 50);
  for (auto [format, name] : {std::pair{OutputFormat::PngSeq, "PNG"}, std::pair{OutputFormat::TiffSeq, "TIFF"},
                              std::pair{OutputFormat::JpgSeq, "JPEG"}}) {
    SCOPED_TRACE(name);
    auto written = write_image_frame(short_px, 2, 2, dir.path(), 9, format, 80);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(),
              std::string("Encoder error: ") + name + " frame too small: expected 16 bytes, got 14");
  }
  // The last pixel starts at byte 12 and needs 16, but only 14 are there. Its two remaining bytes
  // of 50 are not used: the pixel is zeroed as a whole.
  ASSERT_TRUE(write_image_frame(short_px, 2, 2, dir.path(), 9, OutputFormat::BmpSeq, 80).has_value());
  const auto bmp = read_all(dir.path() / "frame_000009.bmp");
  ASSERT_EQ(bmp.size(), 54u + 16);
  // The first stored row is the frame's last row: its second pixel is cut off.
  EXPECT_EQ(std::vector<std::uint8_t>(bmp.begin() + 54, bmp.begin() + 62),
            (std::vector<std::uint8_t>{50, 50, 50, 0, 0, 0, 0, 0}));
}

TEST(ImageFrame, JpegQualityIsLimitedToOneToHundred) {
  test::TempDir dir;
  const auto px = random_rgba(16, 16);
  // The same number is frame index and quality, so each file is named after the quality it was
  // asked for.
  for (std::uint8_t q : {0, 1, 100, 255})
    ASSERT_TRUE(write_image_frame(px, 16, 16, dir.path(), q, OutputFormat::JpgSeq, q).has_value());
  auto file = [&](int n) { return read_all(dir.path() / image_frame_file_name(n, OutputFormat::JpgSeq)); };
  EXPECT_EQ(file(0), file(1));
  EXPECT_EQ(file(255), file(100));
  // Without this check the two equalities above would also hold if quality were ignored
  // altogether.
  EXPECT_NE(file(1), file(100));
}

TEST(ImageFrame, MissingFolderErrors) {
  test::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const std::vector<std::uint8_t> px(4, 1);
  // BMP passes the file system error on as an Io error with its code, while the other formats wrap
  // theirs in an encoder error with a text of its own.
  auto bmp = write_image_frame(px, 1, 1, missing, 0, OutputFormat::BmpSeq, 80);
  ASSERT_FALSE(bmp.has_value());
  EXPECT_EQ(bmp.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(bmp.error().io_code(), std::errc::no_such_file_or_directory);
  struct Row {
    OutputFormat format;
    const char* display;
  };
  for (const Row& r :
       {Row{OutputFormat::JpgSeq, "Encoder error: JPEG file create failed: No such file or directory (os error 2)"},
        Row{OutputFormat::PngSeq, "Encoder error: PNG encode failed: No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(r.display);
    auto written = write_image_frame(px, 1, 1, missing, 0, r.format, 80);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), r.display);
  }
  auto tiff = write_image_frame(px, 1, 1, missing, 0, OutputFormat::TiffSeq, 80);
  ASSERT_FALSE(tiff.has_value());
  // Finding the text at position 0 means the message starts with it; the cause that follows is
  // left unchecked.
  EXPECT_EQ(tiff.error().display().rfind("Encoder error: TIFF encode failed: ", 0), 0u);
}

}  // namespace
}  // namespace kestrel
