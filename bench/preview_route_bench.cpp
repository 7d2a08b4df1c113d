// preview_route_bench [--size WxH] [--frames N] FILE...
//
// What the preview's picture route costs per picture: each movie's first N frames (60 by
// default) are drawn on the CPU at WxH (800x600 by default), packed into the route's answer, and
// unpacked again as the page does. For each movie it prints the mean milliseconds of each step,
// how many times the pictures packed, and the pictures per second the three allow, beside the
// movie's own rate. Ends with the line
//   preview_route_bench: N pictures, P pictures/s
// for all the movies together.

#include "app/preview_frame_route.h"
#include "base/file_bytes.h"
#include "base/log.h"
#include "bench_support.h"
#include "engine/render_engine/swf_render_engine.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrel;

struct Options {
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::uint32_t frames = 60;
  std::vector<std::string> files;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--size" && has_value) {
      const auto size = bench::parse_size(argv[++i], 8192);
      if (!size) return std::nullopt;
      o.width = size->first;
      o.height = size->second;
    } else if (arg == "--frames" && has_value) {
      const auto v = bench::parse_u32(argv[++i]);
      if (!v || *v == 0) return std::nullopt;
      o.frames = *v;
    } else if (!arg.starts_with("--")) {
      o.files.emplace_back(arg);
    } else {
      return std::nullopt;
    }
  }
  if (o.files.empty()) return std::nullopt;
  return o;
}

struct Totals {
  std::uint64_t pictures = 0;
  double seconds = 0;
};

// One movie's row; false when it cannot be measured.
bool measure(const std::string& file, const Options& o, Totals& all) {
  const auto bytes = read_file_bytes(file);
  if (!bytes) {
    fmt::print(stderr, "preview_route_bench: cannot read {}\n", file);
    return false;
  }
  SwfRenderEngine engine(o.width, o.height, GpuRendererFactory{});
  if (auto loaded = engine.load_swf(*bytes); !loaded) {
    fmt::print(stderr, "preview_route_bench: {}: {}\n", file, loaded.error().display());
    return false;
  }
  const std::uint32_t frames = std::min(engine.total_frames(), o.frames);
  double draw = 0, pack = 0, unpack = 0;
  std::uint64_t plain_bytes = 0, packed_bytes = 0;
  std::vector<std::uint8_t> out;
  for (std::uint32_t f = 0; f < frames; ++f) {
    auto t = bench::Clock::now();
    if (!engine.prepare_frame(f)) return false;
    auto frame = engine.render_frame(f);
    if (!frame) return false;
    draw += bench::seconds_since(t);
    t = bench::Clock::now();
    const PreviewFrame picture{frame->width, frame->height, f, std::move(frame->rgba)};
    const app::PreviewFrameResponse answer = app::preview_frame_response(picture);
    pack += bench::seconds_since(t);
    if (answer.status != 200) return false;
    t = bench::Clock::now();
    out.resize(app::kPreviewFrameHeadBytes + picture.rgba.size());
    uLongf produced = out.size();
    if (uncompress(out.data(), &produced, reinterpret_cast<const Bytef*>(answer.body.data()),
                   static_cast<uLong>(answer.body.size())) != Z_OK) {
      return false;
    }
    unpack += bench::seconds_since(t);
    plain_bytes += out.size();
    packed_bytes += answer.body.size();
  }
  if (frames == 0) return false;
  const double per = (draw + pack + unpack) / frames;
  fmt::print(
      "{}: {:.0f} fps movie, {} pictures {}x{}: draw {:.1f} ms, pack {:.1f} ms, unpack {:.1f} ms, packed "
      "{:.1f}x, the route allows {:.1f} pictures/s\n",
      file, engine.frame_rate(), frames, o.width, o.height, 1000 * draw / frames, 1000 * pack / frames,
      1000 * unpack / frames, static_cast<double>(plain_bytes) / static_cast<double>(packed_bytes), 1 / per);
  all.pictures += frames;
  all.seconds += draw + pack + unpack;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: preview_route_bench [--size WxH] [--frames N] FILE...\n");
    return 2;
  }
  log::set_max_level(log::Level::Error);
  Totals all;
  int status = 0;
  for (const std::string& file : options->files) {
    if (!measure(file, *options, all)) status = 1;
  }
  fmt::print("preview_route_bench: {} pictures, {:.1f} pictures/s\n", all.pictures,
             all.seconds > 0 ? static_cast<double>(all.pictures) / all.seconds : 0.0);
  return status;
}
