#pragma once
// The engine's two caches. The shape mesh cache keeps each shape's mesh in the shape's own space,
// so a shape is tessellated once however it is moved, scaled or turned, and each frame only maps
// its points; it is bounded by a byte budget and evicts the least recently used mesh. The bitmap
// cache holds (shares, never copies) every bitmap drawn from the root display list, keyed by its
// content, under its own budget.

#include "engine/image/rgba_image.h"
#include "engine/render/render_mesh.h"
#include "swf/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kestrel {

inline constexpr std::uint64_t kShapeMeshCacheBudget = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kBitmapCacheBudgetMb = 256;

// The identity of a cached mesh: the shape's character id. Nothing of the placement changes a
// shape's triangles (they are made in the shape's own space), so every placement of a shape
// shares one entry.
struct ShapeKey {
  std::uint16_t character_id = 0;
  bool operator==(const ShapeKey&) const = default;
};
inline ShapeKey shape_key(std::uint16_t character_id) { return {character_id}; }

struct ShapeKeyHash {
  std::size_t operator()(const ShapeKey& k) const noexcept;
};

// What one mesh costs the budget: its buffers and the bookkeeping around them.
std::uint64_t mesh_bytes(const ShapeMesh& mesh);

class ShapeMeshCache {
 public:
  explicit ShapeMeshCache(std::uint64_t budget_bytes = kShapeMeshCacheBudget) : budget_(budget_bytes) {}

  // The mesh stored under the key, now the most recently used; null when there is none. Valid
  // until the next insert or clear.
  const ShapeMesh* find(const ShapeKey& key);
  // Stores a mesh, evicting the least recently used ones until it fits, and answers the stored
  // mesh (valid as find's). A mesh larger than the whole budget is not stored: null, and `mesh`
  // is left as it was.
  const ShapeMesh* insert(const ShapeKey& key, ShapeMesh&& mesh);
  void clear();

  std::size_t size() const { return index_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t budget() const { return budget_; }
  std::uint64_t evictions() const { return evictions_; }

 private:
  struct Entry {
    ShapeKey key;
    ShapeMesh mesh;
    std::uint64_t bytes = 0;
  };
  // Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<ShapeKey, std::list<Entry>::iterator, ShapeKeyHash> index_;
  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  std::uint64_t evictions_ = 0;
};

struct BitmapCacheKey {
  std::uint64_t content_hash = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitmap_id = 0;
  bool operator==(const BitmapCacheKey&) const = default;
};

// 64-bit FNV-1a over the first min(n, 4096) bytes of the pixels (the offset basis for none), so
// the key of a large bitmap stays cheap to build.
std::uint64_t bitmap_content_hash(std::span<const std::uint8_t> rgba);
BitmapCacheKey bitmap_cache_key(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                std::uint16_t bitmap_id);

struct BitmapCacheKeyHash {
  std::size_t operator()(const BitmapCacheKey& k) const noexcept;
};

struct CachedBitmap {
  // The picture itself, shared with the movie: the cache holds it, never a copy of it.
  SharedPixels pixels;
  std::uint32_t last_used_frame = 0;
};

struct BitmapCache {
  std::unordered_map<BitmapCacheKey, CachedBitmap, BitmapCacheKeyHash> entries;
  std::uint64_t max_size_mb = kBitmapCacheBudgetMb;
  std::uint64_t current_size = 0;  // bytes of the pixel buffers stored
};

// A hit marks the entry used at `frame` and answers it (valid until the next insert).
const CachedBitmap* bitmap_cache_get(BitmapCache& cache, const BitmapCacheKey& key, std::uint32_t frame);
// Evicts the least recently used entries (the lowest last-used frame; among equals the one met
// first) until the new pixels fit the budget or the cache is empty, then stores them even when
// they alone exceed it. A key already present is replaced.
void bitmap_cache_insert(BitmapCache& cache, const BitmapCacheKey& key, SharedPixels pixels, std::uint32_t frame);

}  // namespace kestrel
