/*
 * Checks what can be learned about a movie from its header alone. Hand-made bytes and movies
 * assembled by a builder go through the in-memory parser, the file loader, the step that turns
 * header facts into a movie record, and the probe that joins these for a path. Expected values are
 * worked out by hand, and error texts are compared word for word where they are fixed. The tests
 * share no state: a test that needs files makes its own temporary folder, and the last one runs
 * the probe and the analyzer in a child process with little memory.
 */
#include "engine/movie/swf_header_probe.h"

#include "engine/movie/swf_analyzer.h"
#include "model/record_json.h"
#include "support/limited_child.h"
#include "support/paths.h"
#include "support/swf_builder.h"
#include "swf/swf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <regex>
#include <string>

namespace kestrel {
namespace {

// A bare literal becomes a view that ends at its first NUL. A std::string built with an explicit
// length carries its zero bytes through.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Extents are divided by 20 and the fraction is dropped, so -13..2013 spans 2026 and gives 101.
// The span can exceed a signed 32-bit value: the lowest to the highest int32 is 4294967295, which
// gives 214748364. A subtraction done in int32 would overflow there.
TEST(SwfHeaderProbe, StageAndFrameRateArithmetic) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  struct Stage {
    std::int32_t min, max;
    std::uint32_t pixels;
  } stages[] = {
      {0, 11010, 550},  // 550.5 truncated
      {20, 11020, 550}, {0, 19, 0},          {-13, 2013, 101},
      {0, 0, 0},        {100, 0, 0},  // a reversed extent is empty, not a wrapped 32-bit value
      {hi, lo, 0},      {lo, hi, 214748364},
  };
  for (const auto& s : stages) {
    SCOPED_TRACE(fmt::format("{}..{}", s.min, s.max));
    swf::Header stage;
    // The order is x min, x max, y min, y max, so one row tests the same extent as both width and
    // height.
    stage.frame_size = {s.min, s.max, s.min, s.max};
    EXPECT_EQ(stage.stage_width(), s.pixels);
    EXPECT_EQ(stage.stage_height(), s.pixels);
  }

  // The stored rate is a count of 256ths: 0x0C80 is 3200, and 3200 / 256 is 12.5 frames per
  // second, so 100 frames last 8 seconds. A rate of zero must give a duration of 0, not a division
  // by zero. Division by 256 is exact in a double, which is why plain equality is enough below.
  struct Rate {
    std::uint16_t fixed;
    std::uint32_t frames;
    double fps, duration;
  } rates[] = {
      {0x1800, 240, 24.0, 10.0}, {0x0C80, 100, 12.5, 8.0}, {0x8000, 256, 128.0, 2.0},
      {0x0000, 50, 0.0, 0.0},    {0x0100, 0, 1.0, 0.0},    {0xFFFF, 65535, 65535.0 / 256.0, 256.0},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.fixed);
    swf::Header stored;
    stored.frame_rate = r.fixed;
    SwfHeaderInfo header;
    // The rate passes through the same conversion a parsed header would use, so the duration is
    // checked from the fixed-point value onwards.
    header.frame_rate = stored.frames_per_second();
    header.num_frames = r.frames;
    EXPECT_EQ(header.frame_rate, r.fps);
    EXPECT_EQ(build_swf_info(header, "id", "m.swf", 1).duration_secs, r.duration);
  }
}

// The rows follow the order of the checks: length first, then signature, then decoding of the
// body. GFX and CFX show that the probe has a narrower list of signatures than the reader beneath
// it, so handing the signature decision to the reader would let them in.
TEST(SwfHeaderProbe, RefusesWhatIsNotAMovie) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;  // exact, or a prefix when it ends with ": "
  } rows[] = {
      {"empty", {}, "File too small to be a valid SWF"},
      {"7 bytes", bytes_of("FWS\x08\x07\0\0"), "File too small to be a valid SWF"},
      {"FWX", bytes_of(std::string("FWX\x08\x08\0\0\0", 8)), "Invalid SWF signature"},
      {"lower case", bytes_of(std::string("fws\x08\x08\0\0\0", 8)), "Invalid SWF signature"},
      {"GFX, which the reader takes", bytes_of(std::string("GFX\x08\x20\0\0\0\x50\0\x0c\x01\0\0\0\0", 16)),
       "Invalid SWF signature"},
      {"CFX, which the reader takes", bytes_of(std::string("CFX\x08\x20\0\0\0xxxxxxxx", 16)), "Invalid SWF signature"},
      {"header cut short", bytes_of(std::string("FWS\x08\x08\0\0\0", 8)), "Failed to decompress SWF: "},
      {"zlib garbage", bytes_of(std::string("CWS\x08\x40\0\0\0garbage!garbage!", 24)), "Failed to decompress SWF: "},
      {"LZMA garbage", bytes_of(std::string("ZWS\x0d\x40\0\0\0\x05\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 20)),
       "Failed to decompress SWF: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto header = parse_swf_header(row.bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind(), AppError::Kind::SwfParse);
    // A message ending in ": " is followed by detail from the decoder. The detail's wording is
    // left open, but it must not be empty.
    if (row.message.ends_with(": ")) {
      EXPECT_TRUE(header.error().message().starts_with(row.message)) << header.error().message();
      EXPECT_GT(header.error().message().size(), row.message.size());
    } else {
      EXPECT_EQ(header.error().message(), row.message);
    }
  }
  // The display text puts the kind of error in front of the message; the rows above compare the
  // bare message.
  EXPECT_EQ(parse_swf_header(bytes_of(std::string("FWX\x08\x08\0\0\0", 8))).error().display(),
            "SWF parse error: Invalid SWF signature");
}

TEST(SwfHeaderProbe, ReadFailures) {
  test::TempDir dir;
  auto missing = load_swf_file(dir.path() / "missing.swf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::swf_parse("Failed to read file: No such file or directory (os error 2)"));
  // The probe hands on the loader's error unchanged, without adding a prefix of its own.
  EXPECT_EQ(probe_swf(dir.path() / "missing.swf").error(), missing.error());

  // Regression: the whole file was read before its signature was tested, so a FIFO named .swf
  // was waited on for ever. Such a file is refused at once, and so is a folder.
  const auto fifo = dir.path() / "pipe.swf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_swf_file(fifo).error(), AppError::swf_parse("Failed to read file: not a regular file"));
  EXPECT_EQ(probe_swf(dir.path()).error(), AppError::swf_parse("Failed to read file: not a regular file"));

  // A file of another kind is refused by its first bytes, whatever follows them.
  const auto text = dir.path() / "notes.swf";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(text) << "Not a movie, but long enough to have a signature";
  EXPECT_EQ(load_swf_file(text).error(), AppError::swf_parse("Invalid SWF signature"));
  const auto tiny = dir.path() / "tiny.swf";
  // Three bytes with a good signature are still reported as too small, so the length is tested
  // even when the signature matches.
  std::ofstream(tiny) << "FWS";
  EXPECT_EQ(load_swf_file(tiny).error(), AppError::swf_parse("File too small to be a valid SWF"));
}

// The file name is the last component of the path as written. A path ending in ".." or at the root
// has none and gives an empty string, although std::filesystem would return ".." for the former.
// The byte 0xFF is not valid UTF-8 and comes out as EF BF BD, the encoding of U+FFFD.
TEST(SwfHeaderProbe, MovieInfoFromHeaderAndPath) {
  SwfHeaderInfo header{
      .version = 10, .frame_rate = 24.0, .width = 550, .height = 400, .num_frames = 240, .has_audio = true};
  struct Row {
    std::filesystem::path path;
    std::string file_name;
  } rows[] = {
      {"movie.swf", "movie.swf"},
      {"/srv/films/intro.swf", "intro.swf"},
      {"clips/../a b.swf", "a b.swf"},
      {"clips/..", ""},
      {"/", ""},
      {std::string("bad\xff.swf"), "bad\xEF\xBF\xBD.swf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.native());
    auto info = build_swf_info(header, "0f8fad5b-d9cb-469f-a165-70867728950e", row.path, 1234);
    EXPECT_EQ(info.file_path, row.path);  // as given, not made absolute
    EXPECT_EQ(info.file_name, row.file_name);
  }
  auto info = build_swf_info(header, "0f8fad5b-d9cb-469f-a165-70867728950e", "dir/movie.swf", 1234);
  // The whole text is compared, so key order and number format are fixed too: whole-valued doubles
  // keep their ".0", as in 24.0 and 240 / 24.0 = 10.0.
  EXPECT_EQ(swf_info_to_json(info).value(),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","file_path":"dir/movie.swf","file_name":"movie.swf",)"
            R"("file_size":1234,"width":550,"height":400,"fps":24.0,"total_frames":240,"version":10,)"
            R"("has_audio":true,"duration_secs":10.0})");
  // A path that is not UTF-8 is answered as its file name is, with U+FFFD in its place.
  info.file_path = std::string("bad\xff.swf");
  EXPECT_NE(swf_info_to_json(info)->find("\"file_path\":\"bad\xEF\xBF\xBD.swf\""), std::string::npos);
}

// Builds the tag that announces streamed sound, in either form: code 45 goes with version 2, and
// 18 with version 1. The two fields must agree.
swf::Tag sound_head(std::uint16_t code) {
  swf::SoundStreamHead head;
  head.code = code;
  head.version = code == 45 ? 2 : 1;
  return head;
}

// One movie is packed in each container and must yield equal facts. The header claims 100 frames
// while the body shows one, so the count has to come from the header. The height is (8020 - 20) /
// 20 = 400, which also proves that a stage not starting at zero is measured by its span.
TEST(SwfHeaderProbe, EveryContainerGivesTheSameHeaderFacts) {
  test::SwfBuilder movie;
  movie.version(9).stage({0, 11010, 20, 8020}).frame_rate(0x0C80).frame_count(100);
  movie.add(swf::DefineSound{}).add(test::rect_shape(1, {0, 200, 0, 200}, {255, 0, 0, 255})).show_frame().end();
  const SwfHeaderInfo expected{
      .version = 9, .frame_rate = 12.5, .width = 550, .height = 400, .num_frames = 100, .has_audio = true};
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"FWS", movie.fws()},
      {"CWS", movie.cws()},
      {"ZWS with end marker", movie.zws(test::LzmaEndMarker::With)},
      {"ZWS without end marker", movie.zws(test::LzmaEndMarker::Without)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto header = parse_swf_header(row.bytes);
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(*header, expected);
  }
}

// A sound definition or a stream head at the top level counts as audio. Stream data without a
// head, a request to start a sound, and a head nested in a sprite do not.
TEST(SwfHeaderProbe, HasAudioFromTopLevelSoundTagsOnly) {
  struct Row {
    const char* what;
    std::vector<swf::Tag> tags;
    bool has_audio;
  } rows[] = {
      {"no sound", {}, false},
      {"DefineSound", {swf::DefineSound{}}, true},
      {"SoundStreamHead", {sound_head(18)}, true},
      {"SoundStreamHead2", {sound_head(45)}, true},
      {"SoundStreamBlock alone", {swf::SoundStreamBlock{19, {1, 2, 3}}}, false},
      {"StartSound alone", {swf::StartSound{}}, false},
      {"a stream that starts inside a sprite",
       {swf::DefineSprite{39, 2, 1, {sound_head(45), swf::ShowFrame{}}}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh builder for each row keeps one row's tags from leaking into the next.
    test::SwfBuilder movie;
    for (const auto& tag : row.tags) movie.add(tag);
    auto header = parse_swf_header(movie.show_frame().end().fws());
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(header->has_audio, row.has_audio);
  }
}

TEST(SwfHeaderProbe, ProbeOfAFile) {
  test::TempDir dir;
  auto path = dir.path() / "intro.swf";
  // At 24 frames per second, 240 frames last 10 seconds. No end tag is added, so the probe must
  // also accept a tag list that simply stops.
  auto bytes = test::SwfBuilder().stage({0, 4000, 0, 3000}).frame_rate(0x1800).frame_count(240).show_frame().cws();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  auto first = probe_swf(path);
  auto second = probe_swf(path);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second);
  // The id has the form of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(first->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first->id;
  EXPECT_NE(first->id, second->id);
  // Each probe makes a new id, so it is copied across before the records are compared; everything
  // else must be equal.
  second->id = first->id;
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->file_path, path);
  EXPECT_EQ(first->file_name, "intro.swf");
  // This is the size on disk, here the compressed one, not the length of the unpacked movie.
  EXPECT_EQ(first->file_size, bytes.size());
  EXPECT_EQ(first->width, 200u);
  EXPECT_EQ(first->height, 150u);
  EXPECT_EQ(first->duration_secs, 10.0);

  std::ofstream(dir.path() / "notes.txt") << "not a movie at all";
  EXPECT_EQ(probe_swf(dir.path() / "notes.txt").error(), AppError::swf_parse("Invalid SWF signature"));
}

// Regression: a movie file was read whole before anything was decided, so a 2 GiB file with a
// valid header took 2 GiB of memory. Only the bytes the declared movie needs are read (a movie
// followed by 2 GiB of other bytes probes as that movie), and a body declared beyond the
// reader's limit is refused from the header alone. Run where only 256 MiB more can be had.
TEST(SwfHeaderProbe, HugeFilesAreNotReadWhole) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  test::TempDir dir;
  // Writes the movie, then extends the file to 2 GiB; the added part reads as zeros.
  const auto huge = [&](const char* name, const std::vector<std::uint8_t>& head) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
    std::filesystem::resize_file(path, 2ull << 30);  // sparse: nothing of it is on disk
    return path;
  };
  test::SwfBuilder movie;
  movie.stage({0, 4000, 0, 3000}).frame_count(3).show_frame().end();
  // The last row works on a copy of the builder, so the false length stays out of the other two.
  // The 8 bytes before the body are taken off the declared 4294967295, leaving the 4294967287 in
  // the message. The probe and the analyzer word the same refusal differently, hence two lines.
  struct Row {
    const char* what;
    std::filesystem::path path;
    std::string answer;
  } rows[] = {
      {"FWS movie, then 2 GiB", huge("fws.swf", movie.fws()), "probe 200x150 3 frames\nanalysis 100\n"},
      {"CWS movie, then 2 GiB", huge("cws.swf", movie.cws()), "probe 200x150 3 frames\nanalysis 100\n"},
      {"FWS declaring 4 GiB", huge("declared.swf", test::SwfBuilder(movie).declared_length(0xFFFFFFFF).fws()),
       "SWF parse error: Failed to decompress SWF: decompressed body of 4294967287 declared bytes exceeds the limit "
       "of 536870912 bytes\n"
       "SWF decompression failed: decompressed body of 4294967287 declared bytes exceeds the limit of 536870912 bytes\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The limit is measured anew for each row, since it must cover what the process already uses.
    // The 256 MiB on top is far below the 2 GiB file, so reading it whole would fail.
    const std::uint64_t limit = test::address_space_in_use() + 256ull * 1024 * 1024;
    // Each text sent by the child arrives as one line of the outcome's message, in the order sent.
    const test::ChildOutcome outcome = test::run_in_limited_child(limit, [&](const auto& send) {
      const auto info = probe_swf(row.path);
      send(info ? fmt::format("probe {}x{} {} frames", info->width, info->height, info->total_frames)
                : info.error().display());
      const auto report = analyze_swf_file(row.path);
      send(report ? fmt::format("analysis {}", report->score) : report.error().message());
      return 0;
    });
    // A nonzero signal means the child was killed, for example by an abort after a failed
    // allocation.
    EXPECT_EQ(outcome.signal, 0) << outcome.message;
    EXPECT_EQ(outcome.message, row.answer);
  }
}

}  // namespace
}  // namespace kestrel
