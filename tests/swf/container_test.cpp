// The container: signatures, damaged headers, zlib and LZMA bodies that end early or are
// corrupt, the declared length, and the size limit.

#include "support/swf_builder.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::test {
namespace {

using namespace kestrel::swf;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

SwfBuilder small_movie() {
  SwfBuilder b;
  b.add(rect_shape(1, {0, 2000, 0, 1000}, {255, 0, 0, 255})).add(place(1, 1)).show_frame().end();
  return b;
}

TEST(SwfContainer, DamagedHeadersAreErrorsThatSayWhat) {
  Bytes fws = small_movie().fws();
  Bytes zws = small_movie().zws();
  Bytes bad_props = zws;
  bad_props[12] = 0xFF;
  Bytes bad_lzma = zws;
  for (std::size_t i = 17; i < bad_lzma.size(); ++i) bad_lzma[i] = 0xFF;
  Bytes bad_zlib = small_movie().cws();
  for (std::size_t i = 8; i < bad_zlib.size(); ++i) bad_zlib[i] = 0xFF;
  struct Row {
    const char* name;
    Bytes file;
    const char* error;
  } rows[] = {
      {"empty", {}, "file is empty"},
      {"two bytes", bytes_of("FW"), "header truncated"},
      {"text", bytes_of("This is not a movie at all."), "bad signature"},
      {"lower case", bytes_of("fws\x0a\x10\0\0\0\0\0"), "bad signature"},
      {"no stage", Bytes(fws.begin(), fws.begin() + 8), "header truncated"},
      {"stage cut", Bytes(fws.begin(), fws.begin() + 10), "header truncated"},
      {"short LZMA header", Bytes(zws.begin(), zws.begin() + 16), "header truncated"},
      {"LZMA properties", bad_props, "LZMA properties invalid"},
      {"LZMA data", bad_lzma, "LZMA data corrupt"},
      {"zlib data", bad_zlib, "zlib data corrupt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = decompress(row.file);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().find(row.error), std::string::npos) << d.error();
  }
}

TEST(SwfContainer, StreamsThatEndEarlyDeliverWhatTheyHoldWithAWarning) {
  SwfBuilder b = small_movie();
  struct Row {
    const char* name;
    Bytes file;
    const char* warning;
  } rows[] = {
      {"FWS", b.fws(), "file holds"},
      {"CWS", b.cws(), "zlib stream ended after"},
      {"ZWS", b.zws(LzmaEndMarker::With), "LZMA stream ended after"},
      {"ZWS without end marker", b.zws(LzmaEndMarker::Without), "LZMA stream ended after"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.file.resize(row.file.size() - 20);
    auto d = decompress(row.file);
    ASSERT_TRUE(d.has_value()) << d.error();
    ASSERT_EQ(d->warnings.size(), 1u);
    EXPECT_NE(d->warnings[0].find(row.warning), std::string::npos) << d->warnings[0];
    EXPECT_LT(d->body.size(), b.body().size());
    EXPECT_TRUE(std::equal(d->body.begin(), d->body.end(), b.body().begin()));
    // The tags before the cut survive as they are.
    auto parsed = parse_tags(d->body, d->header.version);
    auto whole = parse_tags(b.body(), 10);
    ASSERT_LT(parsed.tags.size(), whole.tags.size());
    for (std::size_t i = 0; i < parsed.tags.size(); ++i) EXPECT_TRUE(parsed.tags[i] == whole.tags[i]);
  }
}

TEST(SwfContainer, ZlibStreamWithoutItsEndIsAcceptedOnceEveryDeclaredByteIsThere) {
  Bytes cws = small_movie().cws();
  cws.resize(cws.size() - 4);  // drop the Adler-32 trailer: the stream never reports its end
  auto d = decompress(cws);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_TRUE(d->warnings.empty());
  EXPECT_EQ(d->body, small_movie().body());
}

TEST(SwfContainer, DeclaredLengthBoundsTheBody) {
  SwfBuilder b = small_movie();
  Bytes fws = b.fws();
  Bytes extra = fws;
  extra.insert(extra.end(), {0xAA, 0xBB, 0xCC});  // bytes after the declared length
  auto d = decompress(extra);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, b.body());
  // A CWS stream that holds more than it declares is read only as far as declared.
  Bytes cws = SwfBuilder(b).declared_length(static_cast<std::uint32_t>(fws.size() - 2)).cws();
  d = decompress(cws);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body.size(), b.body().size() - 2);
}

TEST(SwfContainer, OtherSignaturesOfTheSameForms) {
  for (const char* sig : {"GFX", "CFX"}) {
    SCOPED_TRACE(sig);
    Bytes file = sig[0] == 'G' ? small_movie().fws() : small_movie().cws();
    std::copy(sig, sig + 3, file.begin());
    auto d = decompress(file);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->header.signature, sig);
    EXPECT_EQ(d->body, small_movie().body());
  }
}

TEST(SwfContainer, BodiesAboveTheLimitAreRefused) {
  SwfBuilder b;
  b.add(DefineBits{6, 1, 1, 0, Bytes(300000, 0), {}}).show_frame().end();
  for (Compression c : {Compression::None, Compression::Zlib, Compression::Lzma}) {
    SCOPED_TRACE(static_cast<int>(c));
    Bytes file = b.build(c);
    auto d = decompress(file, 100000);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().find("exceeds the limit"), std::string::npos) << d.error();
    EXPECT_TRUE(decompress(file, 400000).has_value());
  }
  EXPECT_GE(kMaxDecompressedSize, 512u * 1024 * 1024);
}

// A set stop flag ends a compressed body's decompression between its steps; a clear one changes
// nothing. A body of three steps and a bit shows the steps meet at the right place.
TEST(SwfContainer, AStopFlagEndsTheDecompressionOfACompressedBody) {
  SwfBuilder b = small_movie();
  b.add_bytes(Bytes(3 * kDecompressStep + 100, 0));
  for (const Compression c : {Compression::Zlib, Compression::Lzma}) {
    SCOPED_TRACE(static_cast<int>(c));
    const Bytes file = b.build(c);
    std::atomic<bool> stop{true};
    const auto stopped = decompress(file, kMaxDecompressedSize, &stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kDecompressStopped);
    stop = false;
    const auto whole = decompress(file, kMaxDecompressedSize, &stop);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body, b.body());
    EXPECT_TRUE(whole->warnings.empty());
  }
}

// Each axis of the stage in whole pixels from its own extent (the arithmetic's edge cases are in
// the header probe's tests).
TEST(SwfContainer, TheHeaderGivesEachAxisOfTheStageInWholePixels) {
  struct Row {
    const char* name;
    Rect stage;
    std::uint32_t width, height;
  } rows[] = {
      {"the builder's default", {0, 11000, 0, 8000}, 550, 400},
      {"offset origins, remainders dropped", {-200, 219, 100, 539}, 20, 21},
      {"the height's max below its min", {0, 400, 1000, -1000}, 20, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto movie = read_movie(SwfBuilder().stage(row.stage).show_frame().end().cws());
    ASSERT_TRUE(movie) << movie.error();
    EXPECT_EQ(movie->header.stage_width(), row.width);
    EXPECT_EQ(movie->header.stage_height(), row.height);
  }
}

// read_movie opens a movie with decompress's limit and stop flag: it fails as decompress does
// and, when it opens, holds the parsed tags with decompression's warnings before the parse's.
TEST(SwfContainer, ReadMovieDecompressesWithTheLimitAndStopFlagItIsGiven) {
  SwfBuilder b = small_movie();
  b.add_bytes(Bytes(3 * kDecompressStep + 100, 0));
  const Bytes file = b.build(Compression::Zlib);
  std::atomic<bool> stop{true};
  const auto stopped = read_movie(file, kMaxDecompressedSize, &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kDecompressStopped);
  const auto refused = read_movie(file, kDecompressStep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), decompress(file, kDecompressStep).error());

  // Cut inside its ShowFrame tag: the file is short of its declared length, and a stray byte
  // ends the tag list.
  Bytes cut = small_movie().fws();
  cut.resize(cut.size() - 3);
  const auto decompressed = decompress(cut);
  ASSERT_TRUE(decompressed) << decompressed.error();
  const ParseResult parsed = parse_tags(decompressed->body, decompressed->header.version);
  stop = false;
  const auto opened = read_movie(cut, kMaxDecompressedSize, &stop);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->header.frame_count, decompressed->header.frame_count);
  EXPECT_EQ(opened->tags, parsed.tags);
  std::vector<std::string> warnings = decompressed->warnings;
  warnings.insert(warnings.end(), parsed.warnings.begin(), parsed.warnings.end());
  EXPECT_EQ(opened->warnings, warnings);
  EXPECT_GE(warnings.size(), 2u);
}

}  // namespace
}  // namespace kestrel::test
