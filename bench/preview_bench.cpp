// preview_bench [--frames N] [--stage WxH] [--png FILE] [--sound] FILE
//
// Loads a movie in the preview service and asks for N frames (100 by default) with
// advance_preview_frame, as the page does while it plays: each answer is the frame's whole JSON
// text. --stage WxH rewrites the movie's stage rectangle first (the drawing keeps its place), to
// measure a given preview size with a movie of another one. --png writes the last picture.
// --sound then waits for the preview's sound file and gives its size and the seconds it took.
// Ends with the line
//   preview_bench: N frames WxH, F fps, peak M MiB
// where WxH is the picture size and F counts the answered commands only (not the load). The line
// before it gives the CPU time per frame too, which a busy machine does not inflate.

#include "base/file_bytes.h"
#include "base/log.h"
#include "bench_support.h"
#include "commands/command_set.h"
#include "engine/image/image_codec.h"
#include "swf/swf.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

struct Options {
  std::uint32_t frames = 100;
  std::optional<RenderSize> stage;
  std::optional<fs::path> png;
  bool sound = false;
  std::string file;
};

int usage() {
  fmt::print(stderr, "usage: preview_bench [--frames N] [--stage WxH] [--png FILE] [--sound] FILE\n");
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--frames" && has_value) {
      const auto v = bench::parse_u32(argv[++i]);
      if (!v || *v == 0) return std::nullopt;
      o.frames = *v;
    } else if (arg == "--stage" && has_value) {
      const auto size = bench::parse_size(argv[++i], 8192);
      if (!size) return std::nullopt;
      o.stage = RenderSize{size->first, size->second};
    } else if (arg == "--png" && has_value) {
      o.png = argv[++i];
    } else if (arg == "--sound") {
      o.sound = true;
    } else if (!arg.starts_with("--") && o.file.empty()) {
      o.file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (o.file.empty()) return std::nullopt;
  return o;
}

// An uncompressed movie: the same body under a header whose stage is 0,0 to width,height pixels.
std::optional<std::vector<std::uint8_t>> with_stage(std::span<const std::uint8_t> file, RenderSize stage) {
  auto movie = swf::decompress(file);
  if (!movie) return std::nullopt;
  // RECT: 5 bits of field width, then x_min, x_max, y_min, y_max as signed fields of that width.
  const std::int64_t values[4] = {0, std::int64_t{stage.width} * 20, 0, std::int64_t{stage.height} * 20};
  const unsigned bits = 17;  // 8192 * 20 < 2^16, plus the sign bit
  std::vector<std::uint8_t> rect;
  std::uint64_t acc = 0;
  unsigned used = 0;
  auto put = [&](std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++used == 8) {
        rect.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        used = 0;
      }
    }
  };
  put(bits, 5);
  for (std::int64_t v : values) put(static_cast<std::uint64_t>(v), bits);
  if (used) put(0, 8 - used);

  std::vector<std::uint8_t> out = {'F', 'W', 'S', movie->header.version, 0, 0, 0, 0};
  out.insert(out.end(), rect.begin(), rect.end());
  for (std::uint16_t v : {movie->header.frame_rate, movie->header.frame_count}) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  out.insert(out.end(), movie->body.begin(), movie->body.end());
  const auto length = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return usage();
  log::set_max_level(log::Level::Error);

  fs::path movie = options->file;
  std::optional<fs::path> rewritten;
  if (options->stage) {
    const auto bytes = read_file_bytes(movie);
    const auto changed = bytes ? with_stage(*bytes, *options->stage) : std::nullopt;
    if (!changed) {
      fmt::print(stderr, "preview_bench: {}: not a readable SWF file\n", options->file);
      return 1;
    }
    rewritten = fs::temp_directory_path() / fmt::format("preview_bench_{}.swf", ::getpid());
    std::ofstream(*rewritten, std::ios::binary)
        .write(reinterpret_cast<const char*>(changed->data()), static_cast<std::streamsize>(changed->size()));
    movie = *rewritten;
  }

  commands::AppState state{AppSettings{}};
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  auto run = [&](std::string_view name, const nlohmann::json& args = nullptr) {
    return *registry.run(name, args, state);
  };

  const auto load_t0 = bench::Clock::now();
  const auto loaded = run("load_preview", {{"path", movie.string()}});
  const double load_seconds = bench::seconds_since(load_t0);
  if (rewritten) fs::remove(*rewritten);
  if (!loaded) {
    fmt::print(stderr, "preview_bench: {}: {}\n", options->file, loaded.error());
    return 1;
  }
  const auto info = nlohmann::json::parse(loaded->text);

  std::string last;
  std::size_t json_bytes = 0;
  const double cpu0 = bench::cpu_seconds();
  const auto t0 = bench::Clock::now();
  for (std::uint32_t i = 0; i < options->frames; ++i) {
    auto answer = run("advance_preview_frame");
    if (!answer) {
      fmt::print(stderr, "preview_bench: advance {}: {}\n", i, answer.error());
      return 1;
    }
    json_bytes += answer->text.size();
    last = std::move(answer->text);
  }
  const double seconds = bench::seconds_since(t0);
  const double cpu = bench::cpu_seconds() - cpu0;

  const auto frame = nlohmann::json::parse(last);
  const auto width = frame["width"].get<std::uint32_t>();
  const auto height = frame["height"].get<std::uint32_t>();
  if (options->png) {
    const auto rgba = frame["rgba"].get<std::vector<std::uint8_t>>();
    if (auto saved = image::write_png(*options->png, rgba, width, height); !saved) {
      fmt::print(stderr, "preview_bench: {}: {}\n", options->png->string(), saved.error());
      return 1;
    }
  }
  fmt::print(
      "preview_bench: {}: stage {}x{}, {} timeline frames, loaded in {:.3f} s, {:.1f} MiB of JSON and "
      "{:.1f} ms of CPU (all threads) per frame\n",
      options->file, info["width"].get<std::uint32_t>(), info["height"].get<std::uint32_t>(),
      info["total_frames"].get<std::uint32_t>(), load_seconds,
      static_cast<double>(json_bytes) / options->frames / (1024.0 * 1024.0), cpu * 1000 / options->frames);
  if (options->sound) {
    const auto asked = run("get_preview_audio_path");
    const auto path = asked ? nlohmann::json::parse(asked->text) : nlohmann::json();
    std::error_code ec;
    const auto size = path.is_string() ? fs::file_size(path.get<std::string>(), ec) : 0;
    fmt::print("preview_bench: sound {}, {:.1f} MiB, ready {:.3f} s after the load\n",
               path.is_string() ? path.get<std::string>() : "none", static_cast<double>(size) / (1024.0 * 1024.0),
               bench::seconds_since(load_t0) - load_seconds);
  }
  fmt::print("preview_bench: {} frames {}x{}, {:.1f} fps, peak {} MiB\n", options->frames, width, height,
             seconds > 0 ? options->frames / seconds : 0.0, bench::peak_rss_kib() / 1024);
  return 0;
}
