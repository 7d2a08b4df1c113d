// frame_graph_bench [--seconds S] [--frames N] [--nodes M] [FILE]: compiles and optimises a
// root timeline over and over and prints frames per second for each step and the peak memory.
// With FILE the movie's own timeline is used; without, a synthetic one: M shapes placed in the
// first frame, every one moved by 25 twips in each of N frames (nothing merges), which is the
// worst case of the per-frame node copies.

#include "base/file_bytes.h"
#include "base/log.h"
#include "bench_support.h"
#include "engine/movie/swf_movie.h"
#include "engine/timeline/frame_graph.h"
#include "engine/timeline/frame_graph_optimizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using namespace kestrel;
using bench::peak_rss_kib;
using bench::repeat_for;

// Builds a movie with one empty shape, character 1, which is placed once at each depth from 1 to
// nodes. It is filled in directly, without going through the SWF reader, so frames and
// total_frames have to be kept equal here.
SwfMovie synthetic(std::uint32_t frames, std::uint16_t nodes) {
  SwfMovie movie;
  movie.characters.emplace(1,
                           Character{Character::Shape{.records = {}, .fill_styles = {}, .line_styles = {}, .id = 1}});
  movie.frames.resize(frames);
  const FrameItem show{FrameItem::ShowFrame{}};
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint16_t depth = 1; depth <= nodes; ++depth) {
      FrameItem item{FrameItem::Place{}};
      auto& p = std::get<FrameItem::Place>(item.value);
      // A modify item changes what already stands at its depth, so frame 0 has to place the shape
      // before later frames can move it.
      p.action = f == 0 ? PlaceAction::place(1) : PlaceAction::modify();
      p.depth = depth;
      // The x offset depends on the frame alone and the y offset on the depth alone: in frame 3
      // the node at depth 7 sits at (75, 7). As x differs between frames, no two neighbouring
      // frames are equal.
      p.matrix = Matrix{65536, 0, 0, 65536, static_cast<std::int32_t>(f * 25), depth};
      movie.frames[f].push_back(std::move(item));
    }
    // The show item comes last, so that the frame is shown with all its placements applied.
    movie.frames[f].push_back(show);
  }
  movie.total_frames = frames;
  return movie;
}

}  // namespace

int main(int argc, char** argv) {
  double budget = 2.0;
  std::uint32_t frames = 1000;
  std::uint16_t nodes = 200;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      budget = std::max(0.1, std::stod(argv[++i]));
    } else if (arg == "--frames" && i + 1 < argc) {
      // The number is parsed as signed and clamped before the cast, so -5 becomes 1 and does not
      // wrap to a huge count.
      frames = static_cast<std::uint32_t>(std::clamp(std::stol(argv[++i]), 1L, 1000000L));
    } else if (arg == "--nodes" && i + 1 < argc) {
      nodes = static_cast<std::uint16_t>(std::clamp(std::stol(argv[++i]), 1L, 65535L));
    } else {
      file = arg;
    }
  }
  // Compilation repeats for the whole budget, so lower-level messages would be logged again on
  // every pass and count in the timing.
  log::set_max_level(log::Level::Error);
  SwfMovie movie;
  if (file.empty()) {
    movie = synthetic(frames, nodes);
  } else {
    const auto bytes = read_file_bytes(file);
    if (!bytes) {
      fmt::print(stderr, "frame_graph_bench: cannot read {}: {}\n", file, bytes.error().message());
      return 1;
    }
    auto document = read_movie_document(*bytes);
    if (!document) {
      fmt::print(stderr, "frame_graph_bench: {}: {}\n", file, document.error().display());
      return 1;
    }
    movie = std::move(*document);
  }

  std::uint64_t compiled = 0;
  FrameGraph graph;
  std::optional<AppError> failure;
  // The return on failure leaves only the current pass; repeat_for goes on until the budget is
  // spent, and the error is looked at afterwards.
  const double compile_seconds = repeat_for(budget, [&] {
    auto result = TimelineCompiler::compile(movie);
    if (!result) {
      failure = result.error();
      return;
    }
    // Each pass replaces the previous graph, so the last one is left for the optimiser. The frame
    // count adds up over passes: 40 passes over 1000 frames give 40000.
    graph = std::move(*result);
    compiled += graph.frames.size();
  });
  if (failure) {
    fmt::print(stderr, "frame_graph_bench: {}\n", failure->display());
    return 1;
  }
  std::uint64_t optimised = 0;
  std::size_t kept = 0;
  const double optimise_seconds = repeat_for(budget, [&] {
    // The input graph is the same in every pass. The rate counts source frames, not the merged
    // ones, so it can be compared with the compile rate however many frames merge.
    const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph);
    optimised += result.source_frames;
    kept = result.frames.size();
  });

  // Sums the node lists of the single frames, so a shape that stays on stage for 1000 frames
  // counts 1000 times.
  std::size_t node_total = 0;
  for (const CompiledFrame& f : graph.frames) node_total += f.nodes.size();
  fmt::print("frame_graph_bench: {}: {} frames, {} nodes in all, {} kept after merging\n",
             file.empty() ? fmt::format("synthetic {} frames x {} nodes", frames, nodes) : file, graph.frames.size(),
             node_total, kept);
  fmt::print("compile: {:.0f} frames/s ({} frames in {:.2f} s)\n", compiled / compile_seconds, compiled,
             compile_seconds);
  fmt::print("optimise: {:.0f} frames/s ({} frames in {:.2f} s)\n", optimised / optimise_seconds, optimised,
             optimise_seconds);
  fmt::print("peak memory: {:.1f} MiB\n", peak_rss_kib() / 1024.0);
  return 0;
}
