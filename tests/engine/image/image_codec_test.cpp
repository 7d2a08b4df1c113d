/*
 * Round-trips pictures through the PNG, TIFF and JPEG writers and the decoder, and feeds the
 * decoder small hand-made or altered files for the cases a writer would not produce. Decoding
 * takes the file's bytes with a limit and returns size and RGBA pixels or an error text, finding
 * the format from the bytes unless the caller names it. Saving reports failures through a
 * structured error instead. The tests share one generous limit, except where the limit itself is
 * being tested.
 */
#include "engine/image/image_codec.h"

#include "support/image_fixtures.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace kestrel::image {
namespace {

// A fixed seed gives the same bytes on each run, since the standard defines the sequence of
// mt19937. Alpha is random too, so a codec path that multiplied colours by alpha would lose data
// and be noticed.
std::vector<std::uint8_t> random_rgba(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// A file that cannot be opened yields an empty vector and no failure here; the caller notices when
// it uses the bytes.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const DecodeLimits kLimits = DecodeLimits::bytes(512ull << 20);

TEST(ImageCodec, LosslessFormatsRoundTripExactlyWithAlpha) {
  test::TempDir dir;
  // Both sides are odd and differ, which brings out swapped dimensions and mistakes in row length
  // or padding.
  const auto px = random_rgba(37, 19, 1);
  struct Row {
    const char* name;
    // The two savers are called through one pointer type because their signatures agree. JPEG
    // takes an extra quality argument and has its own test.
    SaveResult (*save)(const std::filesystem::path&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t);
    ImageFormat format;
  };
  for (const Row& row : {Row{"a.png", save_png, ImageFormat::Png}, Row{"a.tiff", save_tiff, ImageFormat::Tiff}}) {
    SCOPED_TRACE(row.name);
    const auto path = dir.path() / row.name;
    ASSERT_TRUE(row.save(path, px, 37, 19).has_value());
    const auto bytes = read_all(path);
    EXPECT_EQ(sniff_format(bytes), row.format);
    auto decoded = decode_image(bytes, kLimits);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_EQ(decoded->height, 19u);
    EXPECT_EQ(decoded->rgba, px);
  }
  // Encoding in memory must give the same bytes as saving to a file, so the two ways may not
  // differ in compression settings or metadata.
  auto in_memory = encode_png(px, 37, 19);
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(*in_memory, read_all(dir.path() / "a.png"));
}

TEST(ImageCodec, JpegDropsAlphaAndKeepsColours) {
  test::TempDir dir;
  std::vector<std::uint8_t> px(16 * 16 * 4);
  // One flat colour leaves no edges for JPEG to blur, so even the lossy format should come back
  // within 3 steps per channel. The low alpha of 7 must vanish and read back as 255.
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200, px[i + 1] = 100, px[i + 2] = 50, px[i + 3] = 7;
  ASSERT_TRUE(save_jpeg(dir.path() / "a.jpg", px, 16, 16, 100).has_value());
  auto decoded = decode_image(read_all(dir.path() / "a.jpg"), ImageFormat::Jpeg, kLimits);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The sizes must match before the loop, which uses one index for both buffers.
  ASSERT_EQ(decoded->rgba.size(), px.size());
  for (std::size_t i = 0; i < px.size(); i += 4) {
    EXPECT_NEAR(decoded->rgba[i], 200, 3);
    EXPECT_NEAR(decoded->rgba[i + 1], 100, 3);
    EXPECT_NEAR(decoded->rgba[i + 2], 50, 3);
    EXPECT_EQ(decoded->rgba[i + 3], 255);
  }
}

TEST(ImageCodec, GifFirstPictureWithTransparentIndex) {
  // 2 × 1 picture, colours red and blue, pixel indices 0 and 1.
  const std::vector<std::uint8_t> head = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF};
  const std::vector<std::uint8_t> gce = {0x21, 0xF9, 4, 1, 0, 0, 1, 0};  // index 1 transparent
  const std::vector<std::uint8_t> body = {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x44, 0x0A, 0, 0x3B};
  struct Row {
    bool transparent;
    std::vector<std::uint8_t> expected;
  };
  // The same picture is decoded with and without the transparency block. With it, the second pixel
  // turns into four zeros: its blue is cleared along with its alpha.
  for (const Row& row : {Row{false, {255, 0, 0, 255, 0, 0, 255, 255}}, Row{true, {255, 0, 0, 255, 0, 0, 0, 0}}}) {
    SCOPED_TRACE(row.transparent);
    std::vector<std::uint8_t> gif = head;
    // The block has to stand between the header and the picture, because in a GIF it applies to
    // the picture that follows it.
    if (row.transparent) gif.insert(gif.end(), gce.begin(), gce.end());
    gif.insert(gif.end(), body.begin(), body.end());
    auto decoded = decode_image(gif, kLimits);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->height, 1u);
    EXPECT_EQ(decoded->rgba, row.expected);
  }
}

// A tiny file whose header declares a huge picture is refused from the header alone.
TEST(ImageCodec, DeclaredSizeOverTheLimitIsRefusedBeforeDecoding) {
  const auto png = test::png_declaring_size(100000, 100000);

  test::TempDir dir;
  std::vector<std::uint8_t> px(8 * 8 * 4, 128);
  ASSERT_TRUE(save_jpeg(dir.path() / "a.jpg", px, 8, 8, 80).has_value());
  auto jpeg = read_all(dir.path() / "a.jpg");
  // Stopping at i + 9 keeps the highest index used below, i + 8, inside the buffer. If no marker
  // were found, the file would stay a valid 8 × 8 picture and the expected refusal would fail.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length 2, precision 1, height 2, width 2
      // Height and width start 5 bytes after the marker's first byte: 2 for the marker, 2 for the
      // length and 1 for the precision. Both are big-endian, so 0xEA60 makes each 60000.
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
      break;
    }
  }
  // GIF screen of 65535 × 65535.
  std::vector<std::uint8_t> gif = {'G', 'I',  'F',  '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0xFF, 0,   0, 0,
                                   0,   0xFF, 0x2C, 0,   0,   0,   0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 0,    0x3B};

  for (const auto& [name, bytes] : {std::pair{"png", png}, std::pair{"jpeg", jpeg}, std::pair{"gif", gif}}) {
    SCOPED_TRACE(name);
    auto decoded = decode_image(bytes, DecodeLimits{256ull << 20, 1ull << 40});
    ASSERT_FALSE(decoded.has_value());
    // Checking the wording matters because these files are also incomplete or inconsistent. Any
    // other error would mean that decoding had gone past the header.
    EXPECT_NE(decoded.error().find("exceed the limit"), std::string::npos) << decoded.error();
  }
  // An 8 × 8 picture needs 8 · 8 · 4 = 256 bytes, so a budget of 255 is too small by exactly one.
  auto small_budget =
      decode_image(encode_png(std::vector<std::uint8_t>(64 * 4), 8, 8).value(), DecodeLimits::bytes(255));
  EXPECT_FALSE(small_budget.has_value());
}

TEST(ImageCodec, DamagedDataFailsWithTheCodecsTextAndNothingOnStderr) {
  const std::vector<std::uint8_t> one_pixel = {1, 2, 3, 4};
  auto png = encode_png(one_pixel, 1, 1).value();
  png.resize(png.size() / 2);
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 1, 2, 3};
  std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
  std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1};
  std::vector<std::uint8_t> unknown = {'B', 'M', 0, 0};
  for (const auto& [name, bytes] : {std::pair{"png", png}, std::pair{"jpeg", jpeg}, std::pair{"tiff", tiff},
                                    std::pair{"gif", gif}, std::pair{"unknown", unknown}}) {
    SCOPED_TRACE(name);
    // Some image libraries print their complaints to stderr by default. The capture is ended
    // before the first assertion, because a failing ASSERT leaves the test and would otherwise
    // leave stderr redirected.
    testing::internal::CaptureStderr();
    auto decoded = decode_image(bytes, kLimits);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().empty());
    EXPECT_EQ(err, "");
  }
}

TEST(ImageCodec, SaveIntoMissingFolderReportsCreateFailure) {
  test::TempDir dir;
  const std::vector<std::uint8_t> px(4, 0);
  // Saving does not create the parent folder. The error must say that creating the file failed, as
  // distinct from writing to it, and keep the system's code next to the readable text.
  auto saved = save_png(dir.path() / "missing" / "a.png", px, 1, 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().create_failed);
  EXPECT_EQ(saved.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(saved.error().message, "No such file or directory (os error 2)");
}

TEST(ImageCodec, FormatFromExtension) {
  // Case is ignored and both spellings of JPEG and the short one of TIFF are known. A bare name
  // without a dot has no extension, so "png" gives no format, just like an unknown one.
  EXPECT_EQ(format_from_extension("a/b.PNG"), ImageFormat::Png);
  EXPECT_EQ(format_from_extension("b.jpeg"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("b.JPG"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("b.tif"), ImageFormat::Tiff);
  EXPECT_EQ(format_from_extension("b.gif"), ImageFormat::Gif);
  EXPECT_EQ(format_from_extension("b.webp"), std::nullopt);
  EXPECT_EQ(format_from_extension("png"), std::nullopt);
}

}  // namespace
}  // namespace kestrel::image
