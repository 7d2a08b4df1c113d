// Hostile and damaged input: every corpus file cut short, sprites nested 100 000 deep, a
// compressed file that declares 4 GiB but holds a few bytes.

#include "corpus_util.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The largest single allocation made through operator new while a test watches.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Pairing malloc with operator new is what this replacement does on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load(std::memory_order_relaxed);
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kestrel::test {
namespace {

using namespace kestrel::swf;

// The cut positions of one file: every byte below 4 KiB, every 64th byte otherwise. Each
// cut decompresses and parses its whole prefix again, so cutting the one corpus file above
// 1 MiB (a 3.3 MB movie) everywhere would cost quadratic time; it is cut at every 64th
// byte of its first 64 KiB and last 2 KiB, and every 64 KiB in between.
std::vector<std::size_t> cut_points(std::size_t size) {
  std::vector<std::size_t> cuts;
  if (size < 4096) {
    for (std::size_t i = 0; i < size; ++i) cuts.push_back(i);
    return cuts;
  }
  constexpr std::size_t kLarge = 1 << 20, kHead = 64 * 1024, kTail = 2048, kStride = 64 * 1024;
  for (std::size_t i = 0; i < size; i += 64) {
    bool dense = size <= kLarge || i < kHead || i + kTail > size;
    if (dense || i % kStride == 0) cuts.push_back(i);
  }
  return cuts;
}

TEST(SwfRobustness, EveryCorpusFileCutShortGivesAResultOrAnError) {
  std::size_t files = 0, cuts = 0;
  for (const auto& path : corpus_movies()) {
    SCOPED_TRACE(path.string());
    Bytes bytes = corpus_file(path);
    ++files;
    for (std::size_t cut : cut_points(bytes.size())) {
      // The cut copy is its own allocation, so that reading past it is caught.
      Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      auto movie = read_movie(part);
      if (!movie) {
        EXPECT_FALSE(movie.error().empty());
      }
      ++cuts;
    }
  }
  EXPECT_GE(files, 50u);
  EXPECT_GT(cuts, 10000u);
}

// A body of `levels` DefineSprite tags, each the only tag of the one around it, with a
// ShowFrame innermost; written front to back in linear time.
Bytes nested_sprites(std::size_t levels) {
  constexpr std::size_t kLevel = 6 + 4;  // long tag header, sprite id and frame count
  Bytes inner = encode_tag(ShowFrame{});
  Bytes out;
  out.reserve(levels * kLevel + inner.size());
  for (std::size_t i = 0; i < levels; ++i) {
    std::uint32_t length = static_cast<std::uint32_t>(4 + (levels - 1 - i) * kLevel + inner.size());
    std::uint16_t header = 39 << 6 | 0x3F;
    for (std::uint8_t b : std::initializer_list<std::uint8_t>{
             static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
             static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
             static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>((i + 1) >> 8), 1, 0})
      out.push_back(b);
  }
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(SwfRobustness, DeeplyNestedSpritesStopAtTheDepthLimit) {
  Bytes file = SwfBuilder().add_bytes(nested_sprites(100000)).fws();
  auto movie = read_movie(file);
  ASSERT_TRUE(movie.has_value()) << movie.error();
  ASSERT_EQ(movie->tags.size(), 1u);
  Tag t = movie->tags[0];
  int depth = 0;
  while (auto* s = std::get_if<DefineSprite>(&t)) {
    ++depth;
    ASSERT_EQ(s->tags.size(), 1u);
    Tag inner = s->tags[0];
    t = std::move(inner);
  }
  EXPECT_EQ(depth, kMaxSpriteDepth);
  ASSERT_TRUE(t.is_unknown());
  EXPECT_EQ(t.code(), 39);
  ASSERT_EQ(movie->warnings.size(), 1u);
  EXPECT_NE(movie->warnings[0].find("nested deeper than 32"), std::string::npos) << movie->warnings[0];
}

TEST(SwfRobustness, HugeDeclaredLengthAllocatesOnlyWhatArrives) {
  SwfBuilder b;
  b.add(rect_shape(1, {0, 100, 0, 100}, {1, 2, 3, 255})).add(place(1, 1)).show_frame().end();
  b.declared_length(0xFFFFFFFF);
  for (Bytes file : {b.cws(), b.zws(LzmaEndMarker::Without)}) {
    SCOPED_TRACE(std::string(file.begin(), file.begin() + 3));
    EXPECT_LT(file.size(), 200u);
    g_largest = 0;
    g_watch = true;
    auto movie = read_movie(file);
    g_watch = false;
    ASSERT_TRUE(movie.has_value()) << movie.error();
    EXPECT_EQ(movie->tags.size(), 4u);
    ASSERT_FALSE(movie->warnings.empty());
    EXPECT_NE(movie->warnings[0].find("of 4294967295 bytes"), std::string::npos) << movie->warnings[0];
    EXPECT_LE(g_largest.load(), std::size_t{1} << 20);
  }
}

}  // namespace
}  // namespace kestrel::test
