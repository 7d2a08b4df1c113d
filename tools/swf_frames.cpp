// swf_frames FILE OUT_PREFIX [--size WxH] [FRAME...]: renders frames of a movie as the converter
// does (on the CPU renderer) and writes each as OUT_PREFIX-<frame>.png, so a person can look at
// what the engine draws. Without frames, frame 0; without a size, the movie's stage.

#include "base/file_bytes.h"
#include "base/log.h"
#include "engine/image/image_codec.h"
#include "engine/movie/swf_movie.h"
#include "engine/render_engine/swf_render_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs("usage: swf_frames FILE OUT_PREFIX [--size WxH] [FRAME...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  kestrel::log::set_max_level(kestrel::log::Level::Error);
  const std::string out = argv[2];
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> frames;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%ux%u", &width, &height) != 2) return usage();
    } else {
      frames.push_back(static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)));
    }
  }
  if (frames.empty()) frames.push_back(0);
  const auto bytes = kestrel::read_file_bytes(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], bytes.error().message().c_str());
    return 1;
  }
  if (width == 0 || height == 0) {
    const auto movie = kestrel::read_movie_document(*bytes);
    if (!movie) {
      std::fprintf(stderr, "%s: %s\n", argv[1], movie.error().display().c_str());
      return 1;
    }
    width = std::max<std::uint32_t>(movie->width, 1);
    height = std::max<std::uint32_t>(movie->height, 1);
  }
  kestrel::SwfRenderEngine engine(width, height);
  if (const auto loaded = engine.load_swf(*bytes); !loaded) {
    std::fprintf(stderr, "%s: %s\n", argv[1], loaded.error().display().c_str());
    return 1;
  }
  std::uint32_t prepared = 0;
  for (const std::uint32_t f : frames) {
    // Frames are prepared in order from the start, as a conversion plays them.
    if (f < prepared) {
      engine.reset_playback();
      prepared = 0;
    }
    for (; prepared <= f && prepared < engine.total_frames(); ++prepared) {
      if (const auto p = engine.prepare_frame(prepared); !p) {
        std::fprintf(stderr, "frame %u: %s\n", prepared, p.error().display().c_str());
        return 1;
      }
    }
    const auto frame = engine.render_frame(f);
    if (!frame) {
      std::fprintf(stderr, "frame %u: %s\n", f, frame.error().display().c_str());
      return 1;
    }
    const std::string path = out + "-" + std::to_string(f) + ".png";
    if (const auto saved = kestrel::image::write_png(path, frame->rgba, frame->width, frame->height); !saved) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), saved.error().c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
