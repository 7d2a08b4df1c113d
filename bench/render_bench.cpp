// render_bench [--renderer cpu|gpu|auto] [--size WxH] [--start S] [--frames N] [--png DIR]
//              [--every K] [--repeat R] FILE
//
// Loads a movie into a render engine and renders N frames from frame S (numbered from 0; by
// default every frame) at the chosen size (by default the stage size) on the chosen renderer (by
// default the one the engine picks). With --png every Kth frame is written as
// DIR/frame_NNNNNN.png (NNNNNN the frame number). With --repeat the range is played R times over
// from its first frame (a movie of a few frames is otherwise over before a figure settles), and
// N counts every frame drawn. Ends with the line
//   render_bench: RENDERER N frames WxH, F fps, peak M MiB
// where F counts preparing and rendering only (not the load, not the PNG writing). A start at or
// past the movie's frame count is refused with a message and status 1.

#include "base/file_bytes.h"
#include "base/log.h"
#include "bench_support.h"
#include "engine/image/image_codec.h"
#include "engine/render_engine/swf_render_engine.h"
#include "swf/swf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kestrel;

struct Options {
  std::string renderer = "auto";
  std::optional<RenderSize> size;
  std::uint32_t start = 0;
  std::optional<std::uint32_t> frames;
  std::optional<std::filesystem::path> png_dir;
  std::uint32_t every = 1;
  std::uint32_t repeat = 1;
  std::string file;
};

int usage() {
  fmt::print(stderr,
             "usage: render_bench [--renderer cpu|gpu|auto] [--size WxH] [--start S] [--frames N] [--png DIR] "
             "[--every K] [--repeat R] FILE\n");
  return 2;
}

std::optional<std::uint32_t> number(std::string_view text) { return bench::parse_u32(text); }

std::optional<RenderSize> size_of(std::string_view text) {
  const auto size = bench::parse_size(text, 16384);
  if (!size) return std::nullopt;
  return RenderSize{size->first, size->second};
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--renderer" && has_value) {
      o.renderer = argv[++i];
      if (o.renderer != "cpu" && o.renderer != "gpu" && o.renderer != "auto") return std::nullopt;
    } else if (arg == "--size" && has_value) {
      if (!(o.size = size_of(argv[++i]))) return std::nullopt;
    } else if (arg == "--start" && has_value) {
      const auto v = number(argv[++i]);
      if (!v) return std::nullopt;
      o.start = *v;
    } else if (arg == "--frames" && has_value) {
      if (!(o.frames = number(argv[++i]))) return std::nullopt;
    } else if (arg == "--png" && has_value) {
      o.png_dir = argv[++i];
    } else if (arg == "--every" && has_value) {
      const auto v = number(argv[++i]);
      if (!v || *v == 0) return std::nullopt;
      o.every = *v;
    } else if (arg == "--repeat" && has_value) {
      const auto v = number(argv[++i]);
      if (!v || *v == 0) return std::nullopt;
      o.repeat = *v;
    } else if (!arg.starts_with("--") && o.file.empty()) {
      o.file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (o.file.empty()) return std::nullopt;
  return o;
}

// The stage size in whole pixels, as the engine reads it (at least 1 × 1 to have a frame).
std::optional<RenderSize> stage_size(std::span<const std::uint8_t> bytes) {
  auto d = swf::decompress(bytes);
  if (!d) return std::nullopt;
  const swf::Rect& r = d->header.frame_size;
  const auto px = [](std::int32_t lo, std::int32_t hi) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>((std::int64_t{hi} - lo) / 20, 1, 16384));
  };
  return RenderSize{px(r.x_min, r.x_max), px(r.y_min, r.y_max)};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return usage();
  log::set_max_level(log::Level::Error);

  const auto bytes = read_file_bytes(options->file);
  if (!bytes) {
    fmt::print(stderr, "render_bench: cannot read {}\n", options->file);
    return 1;
  }
  std::optional<RenderSize> size = options->size;
  if (!size) size = stage_size(*bytes);
  if (!size) {
    fmt::print(stderr, "render_bench: {}: not a readable SWF file\n", options->file);
    return 1;
  }

  std::unique_ptr<RenderEngine> engine;
  if (options->renderer == "cpu") {
    engine = std::make_unique<SwfRenderEngine>(size->width, size->height, GpuRendererFactory{});
  } else {
    // Asking for the GPU admits a software Vulkan device too, so that it can be measured on a
    // machine without a graphics card.
    if (options->renderer == "gpu") ::setenv("KESTREL_GPU_ALLOW_SOFTWARE", "1", 1);
    auto made = make_swf_render_engine(size->width, size->height);
    if (!made) {
      fmt::print(stderr, "render_bench: {}\n", made.error().display());
      return 1;
    }
    engine = std::move(*made);
  }
  const auto* swf_engine = dynamic_cast<const SwfRenderEngine*>(engine.get());
  const std::string_view drawn_by = swf_engine != nullptr ? swf_engine->renderer_name() : "cpu";
  if (options->renderer == "gpu" && drawn_by != "gpu") {
    fmt::print(stderr, "render_bench: no GPU renderer could be made; drawing on the CPU\n");
  }

  const auto load_t0 = bench::Clock::now();
  if (auto loaded = engine->load_swf(*bytes); !loaded) {
    fmt::print(stderr, "render_bench: {}: {}\n", options->file, loaded.error().display());
    return 1;
  }
  const double load_seconds = bench::seconds_since(load_t0);
  const std::uint32_t total = engine->total_frames();
  const std::uint32_t start = options->start;
  // A start past the timeline would draw nothing and still look like a measurement.
  if (start >= total) {
    fmt::print(stderr, "render_bench: --start {} is past the movie's last frame ({} frames)\n", start, total);
    return 1;
  }
  const std::uint32_t available = start < total ? total - start : 0;
  const std::uint32_t count = std::min(options->frames.value_or(available), available);
  if (options->png_dir) std::filesystem::create_directories(*options->png_dir);

  double render_seconds = 0;
  for (std::uint32_t pass = 0; pass < options->repeat; ++pass) {
    if (start > 0 || pass > 0) engine->reset_playback();
    for (std::uint32_t f = start; f < start + count; ++f) {
      const auto t0 = bench::Clock::now();
      if (auto prepared = engine->prepare_frame(f); !prepared) {
        fmt::print(stderr, "render_bench: frame {}: {}\n", f, prepared.error().display());
        return 1;
      }
      auto frame = engine->render_frame(f);
      render_seconds += bench::seconds_since(t0);
      if (!frame) {
        fmt::print(stderr, "render_bench: frame {}: {}\n", f, frame.error().display());
        return 1;
      }
      if (pass == 0 && options->png_dir && (f - start) % options->every == 0) {
        const auto path = *options->png_dir / fmt::format("frame_{:06}.png", f);
        if (auto saved = image::write_png(path, frame->rgba, frame->width, frame->height); !saved) {
          fmt::print(stderr, "render_bench: {}: {}\n", path.string(), saved.error());
          return 1;
        }
      }
    }
  }
  fmt::print("render_bench: {}: {} timeline frames, loaded in {:.3f} s\n", options->file, total, load_seconds);
  const std::uint64_t drawn = std::uint64_t{count} * options->repeat;
  const double fps = render_seconds > 0 ? static_cast<double>(drawn) / render_seconds : 0.0;
  fmt::print("render_bench: {} {} frames {}x{}, {:.1f} fps, peak {} MiB\n", drawn_by, drawn, size->width, size->height,
             fps, bench::peak_rss_kib() / 1024);
  return 0;
}
