// The bounded zlib inflater: where it stops, what a cut or corrupt stream gives, and that the
// reserved and the chunked output hold the same bytes.

#include "swf/inflate.h"

#include "support/zlib_bytes.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kestrel::swf {
namespace {

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(InflateZlib, StopsAtTheBoundAndKeepsWhatACutStreamGave) {
  const Bytes packed = test::zlib_compress(Bytes(1 << 20, 7));
  EXPECT_EQ(inflate_zlib(packed, 1000)->data.size(), 1000u);
  const auto whole = inflate_zlib(packed, 2u << 20);
  EXPECT_EQ(whole->data.size(), 1u << 20);
  EXPECT_TRUE(whole->stream_end);
  const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  const auto partial = inflate_zlib(cut, 2u << 20);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->stream_end);
  EXPECT_GT(partial->data.size(), 0u);
  EXPECT_LT(partial->data.size(), 1u << 20);
  const auto corrupt = inflate_zlib(Bytes{1, 2, 3, 4, 5}, 100);
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().find("zlib data corrupt"), std::string::npos) << corrupt.error();
}

TEST(InflateZlib, ReservedChunkedAndUnderstatedOutputsAreTheSameBytes) {
  // Several MiB, so that the chunked form joins more than one chunk.
  const Bytes original = counting(5u << 20);
  const Bytes packed = test::zlib_compress(original);
  const struct Row {
    const char* name;
    std::uint64_t expected;
  } rows[] = {{"reserved exactly", original.size()},
              {"unknown length", 0},
              {"understated", 1000},
              {"overstated", original.size() * 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = inflate_zlib(packed, 64u << 20, row.expected);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->stream_end);
    EXPECT_EQ(out->data, original);
  }
}

TEST(InflateZlib, NoStreamInflatesBeyondItsBound) {
  // Zeros compress as well as anything can.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{8u << 20}}) {
    SCOPED_TRACE(n);
    const Bytes packed = test::zlib_compress(Bytes(n, 0));
    EXPECT_LE(n, inflate_bound(packed.size()));
  }
}

}  // namespace
}  // namespace kestrel::swf
