/*
 * Checks the two decoders that turn a movie's bitmap data into RGBA with straight alpha.
 * decode_lossless_bitmap is driven by a table of zlib-packed pixels, with the expected picture or
 * none for each row. decode_bitmap_image gets PNG, TIFF, GIF and JPEG bytes, with an optional
 * alpha plane and the movie's shared JPEG tables. The JPEG inputs are made on the spot and cut
 * apart by helpers, so the same picture can be offered with its tables inside, in front or passed
 * separately.
 */
#include "engine/movie/bitmap_decode.h"

#include "support/paths.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

Bytes zlib(const Bytes& raw) {
  // compressBound gives the largest size the result can have. compress then stores the real length
  // in size, and the buffer is cut to it so that no stray bytes follow the stream.
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), raw.size()), Z_OK);
  out.resize(size);
  return out;
}

// i counts pixels row by row from the top left, so in a picture 3 wide, pixel 4 is the second one
// of the second row.
Pixel pixel(const RgbaImage& pic, std::size_t i) {
  return {pic.rgba[i * 4], pic.rgba[i * 4 + 1], pic.rgba[i * 4 + 2], pic.rgba[i * 4 + 3]};
}

std::vector<Pixel> pixels(const RgbaImage& pic) {
  std::vector<Pixel> out;
  for (std::size_t i = 0; i < std::size_t{pic.width} * pic.height; ++i) out.push_back(pixel(pic, i));
  return out;
}

// The expected value where the data ends too early, where an index lies past the colour table and
// where the stored alpha is 0.
constexpr Pixel kClear{0, 0, 0, 0};
// The expected value of the pixels when the data ends inside the colour table, before any index
// could be read.
constexpr Pixel kGrey{200, 200, 200, 255};

// table_size holds the number of colours minus one, as the tag stores it: 1 means two table
// entries.
struct LosslessCase {
  const char* what;
  std::uint8_t version, format;
  std::uint16_t width, height;
  std::uint8_t table_size;
  Bytes zlib_data;
  std::optional<std::vector<Pixel>> expected;  // none: no picture
};

TEST(DecodeLosslessBitmap, EveryFormatWithShortAndEmptyData) {
  // Starts like a zlib stream, but no valid block follows, so inflating it yields no bytes at all.
  const Bytes corrupt{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
  // Version 2 colours are stored premultiplied and are divided by alpha: 64 at alpha 128 gives 64
  // × 255 / 128 = 127.5, rounded to 128. 32-bit pixels store alpha first, table entries store it
  // last. Short data keeps the pixels it does fill and leaves the others clear. Index rows are
  // padded to 4 bytes, so width 2 is followed by two filler bytes.
  const std::vector<LosslessCase> cases = {
      {"v2 32-bit premultiplied becomes straight", 2, 5, 2, 2, 0,
       zlib({255, 10, 20, 30, 128, 64, 32, 128, 0, 9, 9, 9, 1, 1, 0, 1}),
       std::vector<Pixel>{{10, 20, 30, 255}, {128, 64, 255, 128}, kClear, {255, 0, 255, 1}}},
      {"v2 32-bit with 8 bytes for 4 pixels", 2, 5, 2, 2, 0, zlib({255, 1, 2, 3, 255, 4, 5, 6}),
       std::vector<Pixel>{{1, 2, 3, 255}, {4, 5, 6, 255}, kClear, kClear}},
      // Data that fills no pixel would leave a picture of its stated size all blank; it is
      // refused instead of being allocated.
      {"v2 32-bit empty data fills no pixel", 2, 5, 2, 1, 0, {}, std::nullopt},
      {"v2 32-bit corrupt data fills no pixel", 2, 5, 1, 1, 0, corrupt, std::nullopt},
      {"v2 32-bit data shorter than one pixel", 2, 5, 2, 1, 0, zlib({255, 1, 2}), std::nullopt},
      {"v2 colour-mapped table without indices", 2, 3, 2, 1, 0, zlib({9, 9, 9, 255}), std::nullopt},
      {"v1 32-bit ignores the reserved byte", 1, 5, 2, 1, 0, zlib({0, 1, 2, 3, 77, 4, 5, 6}),
       std::vector<Pixel>{{1, 2, 3, 255}, {4, 5, 6, 255}}},
      {"v1 32-bit short data", 1, 5, 2, 1, 0, zlib({0, 1, 2, 3, 77}), std::vector<Pixel>{{1, 2, 3, 255}, kClear}},
      {"v1 empty data gives nothing", 1, 5, 2, 1, 0, {}, std::nullopt},
      {"v1 corrupt data gives nothing", 1, 3, 2, 1, 0, corrupt, std::nullopt},
      // Two table entries, width 3: index rows are 4 bytes apart; index 2 is past the table.
      {"v1 colour-mapped with padded rows", 1, 3, 3, 2, 1,
       zlib({10, 20, 30, 40, 50, 60, /*row 0*/ 0, 1, 2, 9, /*row 1*/ 1, 0, 1, 9}),
       std::vector<Pixel>{
           {10, 20, 30, 255}, {40, 50, 60, 255}, kClear, {40, 50, 60, 255}, {10, 20, 30, 255}, {40, 50, 60, 255}}},
      {"v1 colour-mapped indices cut short", 1, 3, 3, 1, 1, zlib({10, 20, 30, 40, 50, 60, 1}),
       std::vector<Pixel>{{40, 50, 60, 255}, kClear, kClear}},
      {"v1 colour-mapped data ending inside the table", 1, 3, 2, 1, 1, zlib({10, 20, 30, 40}),
       std::vector<Pixel>{kGrey, kGrey}},
      {"v2 colour-mapped premultiplied table", 2, 3, 2, 1, 1, zlib({100, 50, 0, 100, 5, 5, 5, 0, 0, 1, 0, 0}),
       std::vector<Pixel>{{255, 128, 0, 100}, kClear}},
      // 0x7C00 is full red, 0x03E0 full green, 0x0010 blue 16 (→ 132); width 1 pads rows to 4.
      {"v1 15-bit with padded rows", 1, 4, 1, 3, 0, zlib({0x7C, 0x00, 9, 9, 0x03, 0xE0, 9, 9, 0x00, 0x10}),
       std::vector<Pixel>{{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 132, 255}}},
      {"v1 15-bit short data", 1, 4, 2, 1, 0, zlib({0x7F, 0xFF, 0x00}),
       std::vector<Pixel>{{255, 255, 255, 255}, kClear}},
      {"unknown version", 3, 5, 1, 1, 0, zlib({0, 1, 2, 3}), std::nullopt},
      {"unknown format", 1, 6, 1, 1, 0, zlib({0, 1, 2, 3}), std::nullopt},
      {"over the picture limit, refused before allocating", 2, 5, 65535, 65535, 0, zlib({0, 1, 2, 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pic = decode_lossless_bitmap({.version = c.version,
                                             .format = c.format,
                                             .width = c.width,
                                             .height = c.height,
                                             .color_table_size = c.table_size,
                                             .zlib_data = c.zlib_data});
    // Has to stop the row on a mismatch, because the lines below dereference both values. Once
    // they agree, an empty pic also means that no picture was expected.
    ASSERT_EQ(pic.has_value(), c.expected.has_value());
    if (!pic) continue;
    EXPECT_EQ(pic->width, c.width);
    EXPECT_EQ(pic->height, c.height);
    // Vectors of different length are unequal, so this also catches a pixel count that does not
    // fit the expected one.
    EXPECT_EQ(pixels(*pic), *c.expected);
  }
}

// ---- encoded pictures ----

// A 2 × 2 RGBA picture with four different alphas.
const Bytes kRgba{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 64, 255, 255, 255, 0};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Makes a picture of one flat grey, which survives lossy compression almost unchanged, so tests
// can compare with a tolerance of 3. The encoder writes to a file, hence the detour through a
// temporary folder.
Bytes jpeg_of(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  test::TempDir dir;
  const Bytes rgba(std::size_t{w} * h * 4, grey);
  EXPECT_TRUE(image::save_jpeg(dir.path() / "p.jpg", rgba, w, h, 95));
  return read_file(dir.path() / "p.jpg");
}

// Splits a JPEG into its quantisation and Huffman table segments and the rest.
std::pair<Bytes, Bytes> split_tables(const Bytes& jpeg) {
  // The two start bytes FF D8 go straight to rest, which thereby remains a stream of its own when
  // the tables are gone.
  Bytes tables, rest{jpeg[0], jpeg[1]};
  std::size_t i = 2;
  // Stops at the scan marker FF DA, since compressed data without a length follows it. The size
  // check makes sure that the two length bytes can be read.
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    // The length is big-endian and counts its own two bytes but not the marker. A length of 67
    // therefore means a segment of 2 + 67 = 69 bytes.
    const std::size_t len = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    // FF DB marks quantisation tables and FF C4 Huffman tables; other segments stay with the
    // image.
    Bytes& to = jpeg[i + 1] == 0xDB || jpeg[i + 1] == 0xC4 ? tables : rest;
    to.insert(to.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + len);
    i += 2 + len;
  }
  // The scan header, the compressed data and the end marker are copied as they are.
  rest.insert(rest.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
  return {tables, rest};
}

// The JPEG without its tables, as DefineBits stores it when the movie's JPEGTables tag holds them.
Bytes without_tables(const Bytes& jpeg) { return split_tables(jpeg).second; }

// The tables as a stream of their own (SOI tables EOI), as a movie's JPEGTables tag holds them.
Bytes tables_stream(const Bytes& jpeg) {
  const Bytes tables = split_tables(jpeg).first;
  Bytes out{0xFF, 0xD8};
  out.insert(out.end(), tables.begin(), tables.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The tables and the image as two streams one after the other (SOI tables EOI SOI image EOI),
// as many JPEG tags store them.
Bytes as_two_streams(const Bytes& jpeg) {
  Bytes out = tables_stream(jpeg);
  // This part still has its own start and end markers, so appending it gives the second complete
  // stream.
  const Bytes rest = without_tables(jpeg);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(DecodeBitmapImage, JpegPngGifTiffAndWhatGivesNoPicture) {
  const Bytes png = *image::encode_png(kRgba, 2, 2);
  const Bytes jpeg = jpeg_of(4, 2, 90);
  // An end marker before a start marker, put in front of a complete JPEG. The decoder has to skip
  // these four bytes to reach the real start.
  Bytes prefixed{0xFF, 0xD9, 0xFF, 0xD8};
  prefixed.insert(prefixed.end(), jpeg.begin(), jpeg.end());
  const Bytes gif{'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0, 0, 255, 255,
                  255, 0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 1, 0, 0x3B};

  const auto from_png = decode_bitmap_image(png, {});
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->rgba, kRgba) << "a PNG inside a JPEG tag keeps its own alpha";

  test::TempDir dir;
  ASSERT_TRUE(image::save_tiff(dir.path() / "p.tif", kRgba, 2, 2));
  const auto from_tiff = decode_bitmap_image(read_file(dir.path() / "p.tif"), {});
  ASSERT_TRUE(from_tiff);
  EXPECT_EQ(from_tiff->rgba, kRgba);

  const std::vector<std::pair<const char*, Bytes>> jpegs = {
      {"plain JPEG", jpeg},
      {"JPEG after the erroneous FF D9 FF D8 header", prefixed},
      {"tables and image as two streams", as_two_streams(jpeg)},
  };
  for (const auto& [what, data] : jpegs) {
    SCOPED_TRACE(what);
    const auto pic = decode_bitmap_image(data, {});
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 4u);
    EXPECT_EQ(pic->height, 2u);
    // JPEG is lossy, so the grey is compared with a tolerance. The alpha is exact, because JPEG
    // stores none and the decoder fills in 255.
    EXPECT_NEAR(pic->rgba[0], 90, 3);
    EXPECT_EQ(pic->rgba[3], 255);
  }

  // Regression: GIF data in a JPEG tag was dropped. It decodes as a PNG does, and takes the
  // tag's alpha plane as any picture does.
  const auto from_gif = decode_bitmap_image(gif, {});
  ASSERT_TRUE(from_gif) << "GIF";
  EXPECT_EQ(from_gif->rgba, (Bytes{0, 0, 0, 255}));
  // One pixel needs one alpha byte. The colour is black, and dividing by alpha leaves 0 at 0, so
  // only the alpha changes from 255 to 51.
  const auto gif_with_alpha = decode_bitmap_image(gif, zlib(Bytes{51}));
  ASSERT_TRUE(gif_with_alpha);
  EXPECT_EQ(gif_with_alpha->rgba, (Bytes{0, 0, 0, 51}));
  EXPECT_FALSE(decode_bitmap_image(without_tables(jpeg), {})) << "JPEG that needs tables, without them";
  // The same image without tables now decodes, once the tables arrive through the third argument.
  // The second row puts the misplaced header in front of them, which must be skipped there too.
  for (const auto& [what, tables] : std::vector<std::pair<const char*, Bytes>>{
           {"the movie's tables", tables_stream(jpeg)}, {"tables after the erroneous FF D9 FF D8 header", [&] {
                                                           Bytes t{0xFF, 0xD9, 0xFF, 0xD8};
                                                           const Bytes own = tables_stream(jpeg);
                                                           t.insert(t.end(), own.begin(), own.end());
                                                           return t;
                                                         }()}}) {
    SCOPED_TRACE(what);
    const auto pic = decode_bitmap_image(without_tables(jpeg), {}, tables);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 4u);
    EXPECT_NEAR(pic->rgba[0], 90, 3);
  }
  // Passes tables taken from a darker picture along with a complete JPEG. In a JPEG a later table
  // definition replaces an earlier one, so the image's own tables apply and the grey stays near
  // 90, not 10.
  const auto own_tables = decode_bitmap_image(jpeg, {}, tables_stream(jpeg_of(4, 2, 10)));
  ASSERT_TRUE(own_tables) << "a JPEG with its own tables decodes after the movie's";
  EXPECT_NEAR(own_tables->rgba[0], 90, 3);
  EXPECT_FALSE(decode_bitmap_image(Bytes{0xFF, 0xD8, 0xFF}, {})) << "cut JPEG";
  EXPECT_FALSE(decode_bitmap_image(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, {})) << "no signature";
}

TEST(DecodeBitmapImage, Jpeg3AlphaPlaneUnmultipliesTheColours) {
  const Bytes jpeg = jpeg_of(4, 2, 40);
  // One byte for each of the 4 × 2 pixels. The ends cover the special values: 0, which cannot be
  // divided by, and 255, which changes nothing.
  const Bytes alpha{0, 10, 20, 30, 40, 50, 60, 255};
  struct Case {
    const char* what;
    Bytes alpha_data;
    bool applied;
  };
  // The plane is used when it inflates to at least 8 bytes, and surplus bytes are ignored. With 7
  // bytes, damaged data or none, the whole plane is dropped and the picture stays opaque, not
  // partly masked.
  const std::vector<Case> cases = {
      {"exactly width × height bytes", zlib(alpha), true},
      {"more bytes than pixels", zlib([&] {
         Bytes a = alpha;
         a.push_back(99);
         return a;
       }()),
       true},
      {"one byte short", zlib(Bytes(alpha.begin(), alpha.end() - 1)), false},
      {"does not inflate", Bytes{1, 2, 3}, false},
      {"empty", Bytes{}, false},
  };
  // The colours as the JPEG decodes without a plane. Taking these as the stored values keeps
  // compression loss out of the comparison, so it can be exact.
  const auto opaque = decode_bitmap_image(jpeg, {});
  ASSERT_TRUE(opaque);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pic = decode_bitmap_image(jpeg, c.alpha_data);
    ASSERT_TRUE(pic);
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      // Without a plane a is 255, and the formula below then returns the stored colour unchanged.
      const unsigned a = c.applied ? alpha[i] : 255;
      EXPECT_EQ(pic->rgba[i * 4 + 3], a);
      for (std::size_t k = 0; k < 3; ++k) {
        // Stored colours are premultiplied: c × 255 / a, rounded, at most 255; clear is black.
        const unsigned stored = opaque->rgba[i * 4 + k];
        // For a stored 40: alpha 50 gives (10200 + 25) / 50 = 204, while alpha 30 gives 340 and is
        // capped at 255. Adding a / 2 rounds to the nearest value.
        const unsigned straight = a == 0 ? 0 : std::min(255u, (stored * 255 + a / 2) / a);
        EXPECT_EQ(pic->rgba[i * 4 + k], straight);
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
