// tessellate_bench [--seconds S] FILE: tessellates every shape defined in a movie, each placed
// to fill a 1280 × 720 frame, and renders one frame per shape on the CPU renderer. Prints
// tessellations, triangles and frames per second and the peak memory, so that the cost of
// filling the frame can be told from the per-shape overhead.

#include "base/log.h"
#include "bench_support.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/tessellator.h"
#include "support/shape_tags.h"
#include "swf/swf.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace kestrel;
using bench::peak_rss_kib;
using bench::repeat_for;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

struct BenchShape {
  ShapeView view;
  swf::Matrix placement;
};

// A matrix that scales the shape's bounds to fill the frame (keeping its aspect).
swf::Matrix fit_to_frame(const swf::Rect& bounds) {
  const double w = std::max(1, bounds.x_max - bounds.x_min);
  const double h = std::max(1, bounds.y_max - bounds.y_min);
  const double s = std::min(kWidth * 20.0 / w, kHeight * 20.0 / h);
  swf::Matrix m;
  m.a = m.d = static_cast<std::int32_t>(std::min(s * 65536.0, 2e9));
  m.tx = static_cast<std::int32_t>(std::clamp(-bounds.x_min * s, -2e9, 2e9));
  m.ty = static_cast<std::int32_t>(std::clamp(-bounds.y_min * s, -2e9, 2e9));
  return m;
}

// The shapes point into `tags`.
void collect(const std::deque<swf::Tag>& tags, std::vector<BenchShape>& out) {
  for (const swf::Tag& tag : tags) {
    if (const auto* s = std::get_if<swf::DefineShape>(&tag.variant())) {
      out.push_back(
          {{s->shape.records, s->shape.styles.fill_styles, s->id, s->uses_fill_winding_rule}, fit_to_frame(s->bounds)});
    } else if (const auto* m = std::get_if<swf::DefineMorphShape>(&tag.variant())) {
      out.push_back({{m->start_edges.records, {}, m->id, false}, fit_to_frame(m->start_bounds)});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double budget = 2.0;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      budget = std::max(0.1, std::stod(argv[++i]));
    } else {
      file = arg;
    }
  }
  if (file.empty()) {
    fmt::print(stderr, "usage: tessellate_bench [--seconds S] FILE\n");
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (!in && !in.eof()) {
    fmt::print(stderr, "tessellate_bench: cannot read {}\n", file);
    return 1;
  }
  const auto movie = swf::read_movie(bytes);
  if (!movie) {
    fmt::print(stderr, "tessellate_bench: {}: {}\n", file, movie.error());
    return 1;
  }
  const std::deque<swf::Tag> outlines = test::outline_tags(movie->tags);
  std::vector<BenchShape> shapes;
  collect(outlines, shapes);
  // Shapes that fall back to their box warn on every pass; the bench measures, it does not log.
  log::set_max_level(log::Level::Error);
  if (shapes.empty()) {
    fmt::print("tessellate_bench: {}: no shapes\n", file);
    return 0;
  }

  // Tessellation alone, repeated over the whole dictionary until the time budget is spent.
  std::vector<RenderShape> meshes;
  std::uint64_t tessellations = 0;
  std::uint64_t triangles = 0;
  std::size_t empty = 0;
  const double tess_seconds = repeat_for(budget, [&] {
    for (const BenchShape& s : shapes) {
      std::optional<RenderShape> mesh = tessellate_shape(s.view, s.placement);
      ++tessellations;
      if (mesh) triangles += mesh->indices.size() / 3;
      if (meshes.size() + empty < shapes.size()) {
        if (mesh) {
          mesh->color = {0.2f, 0.4f, 0.8f, 0.75f};  // translucent: the blending path
          meshes.push_back(std::move(*mesh));
        } else {
          ++empty;
        }
      }
    }
  });

  // One frame per shape, over an opaque background.
  CpuRenderer renderer(kWidth, kHeight);
  const std::uint32_t background = background_word(255, 255, 255, 255);
  std::uint64_t frames = 0;
  std::uint64_t drawn_triangles = 0;
  std::uint64_t checksum = 0;
  const double render_seconds = meshes.empty() ? 0.0 : repeat_for(budget, [&] {
    for (const RenderShape& mesh : meshes) {
      const RenderedFrame frame = renderer.render(background, {&mesh, 1});
      checksum += frame.rgba[frame.rgba.size() / 2];
      drawn_triangles += mesh.indices.size() / 3;
      ++frames;
    }
  });

  // The background alone: what every frame costs before any shape is drawn.
  std::uint64_t blank_frames = 0;
  const double blank_seconds = repeat_for(budget / 4, [&] {
    checksum += renderer.render(background, {}).rgba[0];
    ++blank_frames;
  });

  fmt::print("tessellate_bench: {}: {} shapes ({} without a mesh)\n", file, shapes.size(), empty);
  fmt::print("tessellate: {:.0f} tessellations/s, {:.0f} triangles/s ({} tessellations in {:.2f} s)\n",
             tessellations / tess_seconds, triangles / tess_seconds, tessellations, tess_seconds);
  if (frames > 0) {
    fmt::print("render {}x{}: {:.1f} frames/s, {:.0f} triangles/s, {:.2f} ms/frame ({} frames in {:.2f} s)\n", kWidth,
               kHeight, frames / render_seconds, drawn_triangles / render_seconds, 1000.0 * render_seconds / frames,
               frames, render_seconds);
  }
  fmt::print("background only: {:.1f} frames/s, {:.2f} ms/frame\n", blank_frames / blank_seconds,
             1000.0 * blank_seconds / blank_frames);
  fmt::print("peak memory: {:.1f} MiB (checksum {})\n", peak_rss_kib() / 1024.0, checksum);
  return 0;
}
