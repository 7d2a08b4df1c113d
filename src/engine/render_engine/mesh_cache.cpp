/*
 * Keeps shape meshes and drawn bitmaps under byte budgets, each cache with a running total that
 * grows on insert and shrinks on removal. The mesh cache pairs a list in order of use with an
 * index of iterators into it, so finding the entry to evict needs no search; the two must change
 * together. The bitmap cache keeps no such order and scans its entries for the lowest frame stamp.
 * In both, a successful lookup refreshes the entry.
 */
#include "engine/render_engine/mesh_cache.h"

#include <algorithm>

namespace kestrel {

std::size_t ShapeKeyHash::operator()(const ShapeKey& k) const noexcept {
  // Fibonacci hashing spreads the ids over the buckets; equality decides a hit.
  return static_cast<std::size_t>(std::uint64_t{k.character_id} * 0x9E3779B97F4A7C15ull);
}

std::uint64_t mesh_bytes(const ShapeMesh& shape) {
  // The list node and the index entry around each mesh are counted as a flat 128 bytes.
  constexpr std::uint64_t kEntryOverhead = 128;
  const RenderShape& mesh = shape.mesh;
  std::uint64_t n = sizeof(ShapeMesh) + kEntryOverhead;
  // Capacity, not size, since the spare room of a buffer takes memory too.
  n += std::uint64_t{mesh.vertices.capacity()} * sizeof(Vertex);
  n += std::uint64_t{shape.points.capacity()} * sizeof(ShapePoint);
  n += std::uint64_t{mesh.indices.capacity()} * sizeof(std::uint32_t);
  if (mesh.texture) n += mesh.texture->rgba().size();
  return n;
}

const ShapeMesh* ShapeMeshCache::find(const ShapeKey& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing moves the node to the front without copying the mesh, and the iterator held in index_
  // stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->mesh;
}

const ShapeMesh* ShapeMeshCache::insert(const ShapeKey& key, ShapeMesh&& mesh) {
  const std::uint64_t n = mesh_bytes(mesh);
  // Tested before anything is removed or moved, so a refused mesh leaves both the cache and the
  // caller's mesh untouched.
  if (n > budget_) return nullptr;
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes;
    entries_.erase(it->second);
    index_.erase(it);
  }
  while (bytes_ + n > budget_ && !entries_.empty()) {
    const Entry& last = entries_.back();
    bytes_ -= last.bytes;
    index_.erase(last.key);
    entries_.pop_back();
    ++evictions_;
  }
  // The size measured before the move is stored with the entry, so its removal takes off exactly
  // what was added.
  entries_.push_front({key, std::move(mesh), n});
  index_.emplace(key, entries_.begin());
  bytes_ += n;
  return &entries_.front().mesh;
}

void ShapeMeshCache::clear() {
  index_.clear();
  entries_.clear();
  bytes_ = 0;
}

std::uint64_t bitmap_content_hash(std::span<const std::uint8_t> rgba) {
  std::uint64_t h = 14695981039346656037ull;
  for (const std::uint8_t byte : rgba.first(std::min<std::size_t>(rgba.size(), 4096))) {
    h ^= byte;
    h *= 1099511628211ull;
  }
  return h;
}

BitmapCacheKey bitmap_cache_key(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                std::uint16_t bitmap_id) {
  return {bitmap_content_hash(rgba), width, height, bitmap_id};
}

std::size_t BitmapCacheKeyHash::operator()(const BitmapCacheKey& k) const noexcept {
  std::uint64_t h = k.content_hash;
  // Width takes the upper 32 bits and height the lower, so 2x3 and 3x2 mix in different values.
  h ^= (std::uint64_t{k.width} << 32 | k.height) * 0x9E3779B97F4A7C15ull;
  h ^= std::uint64_t{k.bitmap_id} * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h);
}

const CachedBitmap* bitmap_cache_get(BitmapCache& cache, const BitmapCacheKey& key, std::uint32_t frame) {
  const auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return nullptr;
  it->second.last_used_frame = frame;
  return &it->second;
}

void bitmap_cache_insert(BitmapCache& cache, const BitmapCacheKey& key, SharedPixels pixels, std::uint32_t frame) {
  // A null picture counts as zero bytes, both when stored and when removed.
  const auto bytes = [](const SharedPixels& p) -> std::uint64_t { return p ? p->size() : 0; };
  if (const auto it = cache.entries.find(key); it != cache.entries.end()) {
    cache.current_size -= bytes(it->second.pixels);
    cache.entries.erase(it);
  }
  const std::uint64_t n = bytes(pixels);
  // With the default of 256 this is 268435456 bytes.
  const std::uint64_t budget = cache.max_size_mb * 1048576ull;
  while (cache.current_size + n > budget && !cache.entries.empty()) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->second.last_used_frame < oldest->second.last_used_frame) oldest = it;
    }
    cache.current_size -= bytes(oldest->second.pixels);
    cache.entries.erase(oldest);
  }
  cache.current_size += n;
  cache.entries[key] = CachedBitmap{std::move(pixels), frame};
}

}  // namespace kestrel
