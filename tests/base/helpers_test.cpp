/*
 * Independent tables for small helpers: UTF-8 decoding and trimming, UUIDs, clamped number casts,
 * timestamps and path names. Malformed bytes follow one replacement rule in the decoders, and the
 * path name test expects the same mark in its text. The timestamp test changes the process's time
 * zone, so it has to put it back before it ends.
 */
#include "base/path_name.h"
#include "base/saturate.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <regex>
#include <set>

namespace kestrel {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that begin a possible sequence but stop short share one replacement; bytes that cannot
// belong together get one each. E4 B8 is a good start, so it gives one mark, while 80 can never
// follow E0, so E0 80 80 gives three.
TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},                     // lone continuation byte
      {"\xC0\xAF", R + R},                           // overlong lead: each byte alone
      {"\xE0\x80\x80", R + R + R},                   // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                   // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},           // past U+10FFFF
      {"\xF5\xFF", R + R},                           // bytes that start nothing
      {"\xE4\xB8", R},                               // truncated at end: one replacement
      {"\xE4\xB8z", R + "z"},                        // cut short: one replacement, z kept
      {"\xF0\x9F\x98", R},                           // three of four bytes
      {"\xF0\x9F\xE4\xB8\xAD", R + "\xE4\xB8\xAD"},  // next sequence starts at the failing byte
      {"\xF1\x80\x80\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(utf8_lossy(row.in), row.out);
    // Text is valid exactly when decoding leaves it unchanged. This holds as no input row contains
    // a genuine U+FFFD.
    EXPECT_EQ(is_valid_utf8(row.in), row.in == row.out);
  }
}

// Trimming answers the original bytes even where decoding shows U+FFFD. The no-break space U+00A0
// and the wide space U+3000 go in the Unicode trim but stay in the ASCII one.
TEST(Utf8, TextWalksShareTheMaximalSubpartRule) {
  struct Row {
    std::string text;
    std::u32string points;
    std::string unicode_trim, ascii_trim;
  };
  const std::vector<Row> rows = {
      {"", U"", "", ""},
      {" a\t", U" a\t", "a", "a"},
      {"\xC2\xA0x\xE3\x80\x80", U"\u00A0x\u3000", "x", "\xC2\xA0x\xE3\x80\x80"},
      {"\xF0\x9F\x98\x80", U"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82 z\xA9", U"\uFFFD z\uFFFD", "\xE2\x82 z\xA9", "\xE2\x82 z\xA9"},
      {"\xC0\xAF", U"\uFFFD\uFFFD", "\xC0\xAF", "\xC0\xAF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_code_points(row.text), row.points);
    EXPECT_EQ(trim_white_space(row.text), row.unicode_trim);
    EXPECT_EQ(trim_ascii_space(row.text), row.ascii_trim);
  }
  // The count is in code points and the answer in bytes: 1 + 2 + 4 = 7 for the first three. The
  // literal is split because "\x80b" would be read as one longer hex escape.
  EXPECT_EQ(utf8_prefix_bytes("a\xC3\xA9\xF0\x9F\x98\x80"
                              "b",
                              3),
            7u);
  // Asking for more than there is gives the whole length.
  EXPECT_EQ(utf8_prefix_bytes("ab", 5), 2u);
}

TEST(Uuid, Version4LowerCaseHyphenated) {
  // The fixed 4 is the version digit, and 8, 9, a or b carries the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Values in range are cut towards zero, so 254.9 gives 254 and -2.7 gives -2.
TEST(Saturate, ClampsAtRangeAndMapsNanToZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(saturate_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturate_cast<std::uint8_t>(-1.0), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(254.9), 254);
  EXPECT_EQ(saturate_cast<std::int32_t>(-2.7), -2);
  EXPECT_EQ(saturate_cast<std::int32_t>(nan), 0);
  EXPECT_EQ(saturate_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_cast<std::int32_t>(2147483647.0), 2147483647);
  // A float cannot hold 4294967295; the nearest value is 4294967296, one past the range, so a
  // limit compared as float must also catch equality.
  EXPECT_EQ(saturate_cast<std::uint32_t>(4294967296.0f), 4294967295u);
  EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint64_t>(1.8e19), 18000000000000000000ull);
  EXPECT_EQ(saturate_cast<std::uint64_t>(2e19), std::numeric_limits<std::uint64_t>::max());
}

// No fraction is printed for zero; otherwise 3, 6 or 9 digits, the fewest that lose nothing. So
// 120 ms prints .120, but 5 ns needs all nine.
TEST(Timestamp, LocalTimeWithOffsetAndFractionRule) {
  using namespace std::chrono;
  // Held by pointer so that it can be dropped before the last tzset(); a plain local would restore
  // TZ only after that call.
  auto env = std::make_unique<test::ScopedEnv>();
  // 2026-03-04 05:06:07 UTC
  const sys_seconds base = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  // TZ counts hours west of UTC as positive, so YST8 prints -08:00 and moves 05:06:07 back to
  // 21:06:07 on the day before.
  struct Row {
    const char* tz;
    nanoseconds fraction;
    const char* text;
  } rows[] = {
      {"UTC0", 0ns, "2026-03-04T05:06:07+00:00"},
      {"UTC0", 120ms, "2026-03-04T05:06:07.120+00:00"},
      {"UTC0", 120'001us, "2026-03-04T05:06:07.120001+00:00"},
      {"UTC0", 120'000'100ns, "2026-03-04T05:06:07.120000100+00:00"},
      {"UTC0", 5ns, "2026-03-04T05:06:07.000000005+00:00"},
      {"XST-05:30", 0ns, "2026-03-04T10:36:07+05:30"},
      {"YST8", 1ms, "2026-03-03T21:06:07.001-08:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The C library keeps the zone it last read, so each change of TZ needs the tzset() that
    // follows.
    env->set("TZ", row.tz);
    ::tzset();
    EXPECT_EQ(rfc3339_local(system_clock::time_point(base) + duration_cast<system_clock::duration>(row.fraction)),
              row.text);
  }
  env.reset();  // the zone of the process comes back for later tests
  ::tzset();
}

// Trailing slashes and a final "." are passed over, but a final ".." leaves no name.
TEST(PathName, LastComponentAsText) {
  struct Row {
    std::string path, name;
  } rows[] = {
      {"movie.swf", "movie.swf"},
      {"/home/u/movies/intro.swf", "intro.swf"},
      {"dir/sub/", "sub"},
      {"dir//sub//", "sub"},
      {"dir/sub/.", "sub"},
      {"a/../b.swf", "b.swf"},
      {"dir/..", ""},
      {"..", ""},
      {"/", ""},
      {".", ""},
      {"", ""},
      {"dir/bad\xFF.swf", "bad" + R + ".swf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(file_name_text(row.path), row.name);
  }
}

}  // namespace
}  // namespace kestrel
