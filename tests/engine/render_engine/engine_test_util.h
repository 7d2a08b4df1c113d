#pragma once
// Movies built for the render engine tests, and pixel readers of the frames they draw.

#include "engine/render_engine/swf_render_engine.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel::test {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

inline constexpr Pixel kWhitePx{255, 255, 255, 255};
inline constexpr Pixel kRedPx{255, 0, 0, 255};
inline constexpr Pixel kBluePx{0, 0, 255, 255};
// 100 × 100 pixels.
inline constexpr swf::Rect kStage{0, 2000, 0, 2000};

inline Pixel pixel(const RenderedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t o = (std::size_t{y} * f.width + x) * 4;
  return {f.rgba[o], f.rgba[o + 1], f.rgba[o + 2], f.rgba[o + 3]};
}

inline std::size_t count(const RenderedFrame& f, Pixel p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < f.rgba.size(); i += 4) {
    n += Pixel{f.rgba[i], f.rgba[i + 1], f.rgba[i + 2], f.rgba[i + 3]} == p;
  }
  return n;
}

// The smallest box holding every pixel of one colour; empty when there is none.
struct Box {
  std::uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  bool operator==(const Box&) const = default;
  bool empty() const { return x0 > x1; }
  std::uint32_t width() const { return x1 - x0 + 1; }
  std::uint32_t height() const { return y1 - y0 + 1; }
};

inline Box box_of(const RenderedFrame& f, Pixel p) {
  Box b;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      if (pixel(f, x, y) != p) continue;
      b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
    }
  }
  return b;
}

inline Bytes movie(const std::vector<swf::Tag>& tags, swf::Rect stage = kStage, std::uint16_t rate = 24 * 256) {
  SwfBuilder b;
  b.stage(stage).frame_rate(rate);
  for (const auto& t : tags) b.add(t);
  return b.fws();
}

// A movie whose sprite 2 shows a 5 px red square and places itself `k` times (each copy 1 px
// further right): every nesting level multiplies the nodes to expand by k, k^11 in all.
inline Bytes fan_out_movie(std::uint16_t k) {
  swf::DefineSprite s;
  s.id = 2;
  s.frame_count = 1;
  s.tags.push_back(place(1, 1));
  for (std::uint16_t i = 0; i < k; ++i) {
    s.tags.push_back(place(2, static_cast<std::uint16_t>(2 + i), swf::Matrix{65536, 0, 0, 65536, 20 * (i + 1), 0}));
  }
  s.tags.push_back(swf::ShowFrame{});
  s.tags.push_back(swf::End{});
  return movie({rect_shape(1, {0, 100, 0, 100}, {255, 0, 0, 255}), s, place(2, 1), swf::ShowFrame{}});
}

inline std::unique_ptr<SwfRenderEngine> loaded(const Bytes& file, std::uint32_t w = 100, std::uint32_t h = 100,
                                               std::uint64_t mesh_budget = kShapeMeshCacheBudget) {
  auto engine = std::make_unique<SwfRenderEngine>(w, h, GpuRendererFactory{}, mesh_budget);
  const Status status = engine->load_swf(file);
  EXPECT_TRUE(status) << status.error().display();
  return engine;
}

// Prepares and renders one frame, failing the test on an error.
inline RenderedFrame draw(SwfRenderEngine& engine, std::uint32_t frame) {
  const Status prepared = engine.prepare_frame(frame);
  EXPECT_TRUE(prepared) << prepared.error().display();
  Result<RenderedFrame> f = engine.render_frame(frame);
  EXPECT_TRUE(f) << f.error().display();
  return f ? std::move(*f) : RenderedFrame{};
}

}  // namespace kestrel::test
