// Per-frame work at 1920 × 1080: background flattening, even-size crop, nearest resize, watermark
// compositing and writing each image-sequence format. Prints frames per second per operation and
// the peak resident memory.
//
//   ./build/bench/frame_ops_bench [frames]      (default 200; image writes use a tenth of that)

#include "bench_support.h"
#include "engine/frame/frame_ops.h"
#include "engine/frame/image_sequence.h"
#include "engine/frame/watermark.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace kestrel;

namespace {

// The output size of the operations below. The crop input is one pixel larger each way, 1921 x
// 1081, to have odd sides.
constexpr std::uint32_t kW = 1920, kH = 1080;

// A frame with a colour gradient and a band of partial transparency, so flattening and
// compositing do real work on every pixel.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      // Red and green rise from 0 to just under 255: the last of 1920 columns gives 1919 * 255 /
      // 1920 = 254.
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
      // The upper half is opaque; below it alpha runs from 0 to 255 and starts again every 256
      // columns.
      p[3] = y < h / 2 ? 255 : static_cast<std::uint8_t>(x & 0xFF);
    }
  return px;
}

// Calls body once untimed and then frames times timed, so body runs frames + 1 times and must be
// repeatable.
void run(const char* name, int frames, const std::function<void()>& body) {
  body();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) body();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{:<34} {:>9.1f} frames/s\n", name, frames / secs);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max raises to one frame.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  fmt::print("input: synthetic {}x{} gradient with a translucent band, {} frames\n", kW, kH, frames);
  const auto source = gradient(kW, kH);
  const auto odd = gradient(kW + 1, kH + 1);
  const auto small = gradient(1280, 720);

  // The text is rendered once here, outside the timing; the watermark figure below covers only
  // applying it.
  auto text = render_text_watermark(
      {"Kestrel 水印 watermark", WatermarkPosition::BottomRight, 0.8f, 64, "#FF3333", "#FFFFFF"}, kW, kH);
  if (!text) {
    fmt::print("text watermark failed: {}\n", text.error());
    return 1;
  }
  WatermarkOverlay image{gradient(400, 100), 400, 100, 10, 10, 0.5f};

  std::vector<std::uint8_t> frame = source;
  run("flatten_on_background", frames, [&] {
    // Flattening changes the frame in place, so without a fresh copy every pass after the first
    // would find it already flattened. The figure therefore includes copying 1920 * 1080 * 4 =
    // 8294400 bytes.
    frame = source;
    flatten_on_background(frame, kW, kH, {255, 255, 255});
  });
  // Computed once, so the figure is for the crop alone.
  const auto rect = scale_crop_rect(std::nullopt, kW + 1, kH + 1, kW + 1, kH + 1).value();
  run("crop_frame (odd to even size)", frames, [&] { frame = crop_frame(odd, kW + 1, kH + 1, rect).rgba; });
  run("resize_nearest 1280x720 -> 1920x1080", frames, [&] { frame = resize_nearest(small, 1280, 720, kW, kH); });
  run("apply image + text watermark", frames, [&] {
    // Starting from the source again keeps the watermarks from piling up over the passes.
    frame = source;
    image.apply(frame, kW, kH);
    text->apply(frame, kW, kH);
  });

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrel_frame_ops_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  // The division rounds down, so fewer than 10 frames would give 0 writes; max keeps one.
  const int writes = std::max(1, frames / 10);
  for (auto [format, name] : {std::pair{OutputFormat::PngSeq, "write_image_frame png"},
                              std::pair{OutputFormat::BmpSeq, "write_image_frame bmp"},
                              std::pair{OutputFormat::JpgSeq, "write_image_frame jpg (q 80)"},
                              std::pair{OutputFormat::TiffSeq, "write_image_frame tiff"}}) {
    // The index goes on through the warm-up call and starts again for each format: with 200
    // frames, 21 calls use 0 to 20.
    std::uint32_t n = 0;
    run(name, writes, [&] {
      // Stops the program on a failed write, since a rate that counted failed writes would mean
      // nothing.
      if (!write_image_frame(source, kW, kH, dir, n++, format, 80)) std::abort();
    });
  }
  std::error_code ec;
  // The error code form does not throw on a failed removal, so the memory figure is still printed.
  std::filesystem::remove_all(dir, ec);

  fmt::print("peak resident memory: {:.1f} MiB\n", bench::peak_rss_kib() / 1024.0);
}
