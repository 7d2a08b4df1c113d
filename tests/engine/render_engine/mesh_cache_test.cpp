#include "engine/render_engine/mesh_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel {
namespace {

ShapeMesh mesh_of(std::size_t vertices) {
  ShapeMesh m;
  m.mesh.vertices.resize(vertices);
  m.points.resize(vertices);
  m.mesh.indices.resize(vertices);
  return m;
}

TEST(ShapeMeshCache, KeysAreTheShapeId) {
  ShapeMeshCache cache;
  cache.insert(shape_key(1), mesh_of(3));
  cache.insert(shape_key(2), mesh_of(5));
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(shape_key(1))->points.size(), 3u);
  EXPECT_EQ(cache.find(shape_key(2))->points.size(), 5u);
  EXPECT_EQ(cache.find(shape_key(3)), nullptr);
  // A second mesh under a key replaces the first.
  EXPECT_EQ(cache.insert(shape_key(1), mesh_of(4))->points.size(), 4u);
  EXPECT_EQ(cache.find(shape_key(1))->points.size(), 4u);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ShapeMeshCache, EvictsTheLeastRecentlyUsedWithinItsBudget) {
  const std::uint64_t one = mesh_bytes(mesh_of(10));
  ShapeMeshCache cache(3 * one);
  const auto key = [](std::uint16_t id) { return shape_key(id); };
  for (std::uint16_t i = 0; i < 3; ++i) cache.insert(key(i), mesh_of(10));
  ASSERT_NE(cache.find(key(0)), nullptr);  // 0 is now the most recent; 1 the least
  cache.insert(key(3), mesh_of(10));
  EXPECT_EQ(cache.find(key(1)), nullptr);
  EXPECT_NE(cache.find(key(0)), nullptr);
  EXPECT_NE(cache.find(key(2)), nullptr);
  EXPECT_NE(cache.find(key(3)), nullptr);
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_EQ(cache.bytes(), 3 * one);
  // A mesh larger than the whole budget is not kept, evicts nothing and is left to the caller.
  ShapeMesh large = mesh_of(1000);
  EXPECT_EQ(cache.insert(key(9), std::move(large)), nullptr);
  EXPECT_EQ(large.points.size(), 1000u);
  EXPECT_EQ(cache.find(key(9)), nullptr);
  EXPECT_EQ(cache.size(), 3u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(BitmapCache, ContentHashAndKey) {
  EXPECT_EQ(bitmap_content_hash({}), 14695981039346656037ull);
  std::vector<std::uint8_t> a(5000, 7), b = a;
  b[4999] = 8;  // past the hashed prefix
  EXPECT_EQ(bitmap_content_hash(a), bitmap_content_hash(b));
  b[10] = 8;
  EXPECT_NE(bitmap_content_hash(a), bitmap_content_hash(b));
  EXPECT_NE(bitmap_cache_key(a, 10, 10, 1), bitmap_cache_key(a, 10, 10, 2));
}

// The budget in MiB, scaled down: entries of 0.4 MiB under a 1 MiB budget behave as 100 MiB
// entries under 256 MiB.
TEST(BitmapCache, EvictsTheLeastRecentlyUsedAndKeepsOversizedEntries) {
  BitmapCache cache;
  cache.max_size_mb = 1;
  const std::size_t part = 400 * 1024;
  const auto key = [](std::uint16_t id) { return BitmapCacheKey{0, 1, 1, id}; };
  bitmap_cache_insert(cache, key(1), share_pixels(std::vector<std::uint8_t>(part)), 1);
  bitmap_cache_insert(cache, key(2), share_pixels(std::vector<std::uint8_t>(part)), 2);
  ASSERT_TRUE(bitmap_cache_get(cache, key(1), 9));  // now used after entry 2
  bitmap_cache_insert(cache, key(3), share_pixels(std::vector<std::uint8_t>(part)), 3);
  EXPECT_TRUE(cache.entries.contains(key(1)));
  EXPECT_FALSE(cache.entries.contains(key(2)));
  EXPECT_TRUE(cache.entries.contains(key(3)));
  EXPECT_EQ(cache.current_size, 2 * part);
  EXPECT_FALSE(bitmap_cache_get(cache, key(2), 10));

  bitmap_cache_insert(cache, key(4), share_pixels(std::vector<std::uint8_t>(3 * part)), 11);
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.current_size, 3 * part);
}

}  // namespace
}  // namespace kestrel
