// Every shape and glyph of every corpus movie goes through the tessellator and the CPU renderer:
// the meshes are well formed and nothing crashes or reads out of bounds (run under ASan/UBSan).

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/tessellator.h"
#include "support/corpus.h"
#include "support/paths.h"
#include "support/shape_tags.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>

namespace kestrel {
namespace {

// The views point into `tags`.
void collect(const std::deque<swf::Tag>& tags, std::vector<ShapeView>& out) {
  for (const swf::Tag& tag : tags) {
    if (const auto* s = std::get_if<swf::DefineShape>(&tag.variant())) {
      out.push_back({s->shape.records, s->shape.styles.fill_styles, s->id, s->uses_fill_winding_rule});
    } else if (const auto* m = std::get_if<swf::DefineMorphShape>(&tag.variant())) {
      out.push_back({m->start_edges.records, {}, m->id, false});
    } else if (const auto* f = std::get_if<swf::DefineFont2>(&tag.variant())) {
      for (const swf::Shape& glyph : f->glyphs) out.push_back({glyph.records, {}, f->id, false});
    }
  }
}

// Indices in range and in whole triangles, positions finite.
bool well_formed(const RenderShape& mesh) {
  if (mesh.vertices.empty() || mesh.indices.size() % 3 != 0) return false;
  for (const std::uint32_t i : mesh.indices) {
    if (i >= mesh.vertices.size()) return false;
  }
  for (const Vertex& v : mesh.vertices) {
    if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y)) return false;
  }
  return true;
}

TEST(TessellatorCorpus, EveryShapeOfEveryMovieTessellatesAndDraws) {
  const std::filesystem::path dir = test::corpus_dir() / "swf";
  log::Capture capture;  // keeps the fallback warnings out of the test output
  std::size_t movies = 0;
  std::size_t shapes = 0;
  std::size_t meshes = 0;
  // A scaled, rotated and moved placement, as shapes inside sprites get.
  const swf::Matrix placed{80000, 30000, -30000, 80000, 2000, -400};
  CpuRenderer renderer(320, 240);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".swf") continue;
    SCOPED_TRACE(entry.path().string());
    const auto bytes = test::corpus_file(entry.path());
    const auto movie = swf::read_movie(bytes);
    if (!movie) continue;  // the corpus holds a few files that are not movies at all
    ++movies;
    const std::deque<swf::Tag> outlines = test::outline_tags(movie->tags);
    std::vector<ShapeView> views;
    collect(outlines, views);
    std::vector<RenderShape> frame;
    for (const ShapeView& view : views) {
      ++shapes;
      for (const swf::Matrix& m : {swf::Matrix{}, placed}) {
        std::optional<RenderShape> mesh = tessellate_shape(view, m);
        if (!mesh) continue;
        ++meshes;
        EXPECT_TRUE(well_formed(*mesh)) << "shape id " << view.id;
        mesh->color = shape_fill_color(view);
        frame.push_back(std::move(*mesh));
      }
    }
    const RenderedFrame image = renderer.render(background_word(255, 255, 255, 255), frame);
    EXPECT_EQ(image.rgba.size(), 320u * 240 * 4);
  }
  EXPECT_GE(movies, 50u);
  EXPECT_GT(shapes, 250u);
  std::cout << movies << " movies, " << shapes << " shapes and glyphs, " << meshes << " meshes, "
            << capture.count(log::Level::Warn, "using bbox fallback") << " box fallbacks\n";
}

}  // namespace
}  // namespace kestrel
