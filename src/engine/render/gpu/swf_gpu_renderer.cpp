#include "engine/render/gpu/swf_gpu_renderer.h"

#include "base/log.h"
#include "base/try.h"
#include "platform/gpu/gpu.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kestrel {

namespace gpu = platform::gpu;

namespace {

constexpr std::string_view kTarget = log::targets::kSwfRenderEngine;

// A channel limited to 0..1 (NaN gives 0), as the CPU renderer limits its colour bytes; the GPU
// blend would otherwise take an alpha above 1 or below 0 as it stands.
float unit(float c) { return c > 0.0f ? std::min(c, 1.0f) : 0.0f; }

gpu::ClearColor clear_color(std::uint32_t background) {
  return {(background & 0xff) / 255.0, (background >> 8 & 0xff) / 255.0, (background >> 16 & 0xff) / 255.0,
          (background >> 24) / 255.0};
}

// The GPU blends colour as c·a + d·(1 − a) and alpha as a + A·(1 − a): over a transparent
// background what it holds is colour premultiplied by alpha, where the frames (and the CPU
// rasteriser of the bitmaps) are straight alpha. Over an opaque background every alpha stays
// 255 and the two forms agree, so only a frame on a transparent background (alpha 0, the stage
// of an output that keeps alpha) is converted; pixels nothing was drawn on keep the background.
bool transparent_background(std::uint32_t background) { return (background >> 24) == 0; }

void premultiply(std::span<std::uint8_t> image) {
  for (std::size_t i = 0; i + 3 < image.size(); i += 4) {
    const std::uint32_t a = image[i + 3];
    if (a == 255) continue;
    for (std::size_t k = 0; k < 3; ++k) image[i + k] = static_cast<std::uint8_t>((image[i + k] * a + 127) / 255);
  }
}

void unpremultiply(std::span<std::uint8_t> image) {
  for (std::size_t i = 0; i + 3 < image.size(); i += 4) {
    const std::uint32_t a = image[i + 3];
    if (a == 255 || a == 0) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      image[i + k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (image[i + k] * 255 + a / 2) / a));
    }
  }
}

// A stretch of the shape list that is all textured or all solid, with its range of the
// frame's geometry when solid.
struct Run {
  bool textured = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
};

// Every solid shape of a frame in one vertex and index list, so that a run of them is one draw.
// The vectors are kept from frame to frame, so they stop allocating once a movie's largest frame
// has been seen.
struct Geometry {
  std::vector<gpu::Vertex> vertices;
  std::vector<std::uint32_t> indices;

  void clear() {
    vertices.clear();
    indices.clear();
  }

  // The shape's vertices in `color` and those of its triangles whose three corners exist: a
  // trailing group of fewer than three indices, or a triangle naming a missing vertex, draws
  // nothing, as on the CPU (and an index past the buffer would be undefined on the GPU).
  // False when the frame's vertices no longer fit 32-bit indices.
  bool append(const RenderShape& shape, Color color) {
    const std::size_t base = vertices.size();
    const std::size_t n = shape.vertices.size();
    if (n > std::numeric_limits<std::uint32_t>::max() - base) return false;
    const gpu::Vertex tint{0, 0, unit(color.r), unit(color.g), unit(color.b), unit(color.a), 0, 0};
    for (const Vertex& v : shape.vertices) {
      gpu::Vertex g = tint;
      g.x = v.position.x;
      g.y = v.position.y;
      g.u = v.uv.x;
      g.v = v.uv.y;
      vertices.push_back(g);
    }
    const auto b = static_cast<std::uint32_t>(base);
    for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
      const std::uint32_t i0 = shape.indices[i], i1 = shape.indices[i + 1], i2 = shape.indices[i + 2];
      if (i0 >= n || i1 >= n || i2 >= n) continue;
      indices.insert(indices.end(), {b + i0, b + i1, b + i2});
    }
    return true;
  }
};

}  // namespace

struct GpuRenderer::Gpu {
  gpu::Device device;
  gpu::Target target;
  Submit submit;
  Geometry geometry;
  std::vector<Run> runs;

  Status set_geometry() {
    if (auto r = target.set_geometry(geometry.vertices, geometry.indices); !r)
      return std::unexpected(AppError::render(r.error()));
    return {};
  }

  // Splits the list into runs and gathers the geometry of the solid ones.
  Status plan(std::span<const RenderShape> shapes) {
    runs.clear();
    geometry.clear();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const bool textured = shapes[i].texture.has_value();
      if (runs.empty() || runs.back().textured != textured) runs.push_back({textured, i, i});
      Run& run = runs.back();
      run.end = i + 1;
      if (textured) continue;
      if (run.begin == i) run.first_index = static_cast<std::uint32_t>(geometry.indices.size());
      if (!geometry.append(shapes[i], shapes[i].color))
        return std::unexpected(AppError::render("GPU frame has too many vertices"));
      run.index_count = static_cast<std::uint32_t>(geometry.indices.size() - run.first_index);
    }
    return set_geometry();
  }

  // One frame into `image` (width × height × 4 bytes, prefilled with the background, which is
  // the bitmap layer of a list that starts with bitmaps).
  Status draw_frame(std::uint32_t background, std::span<const RenderShape> shapes, std::span<std::uint8_t> image) {
    KESTREL_TRY(plan(shapes));
    const std::uint32_t w = target.width(), h = target.height();
    const bool premultiplied = transparent_background(background);
    if (runs.empty() || !runs.front().textured) target.clear(clear_color(background));
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const Run& run = runs[r];
      if (!run.textured) {
        target.draw(run.first_index, run.index_count);
        continue;
      }
      // Bitmaps above solid shapes are drawn over what the GPU has so far.
      if (r > 0) {
        target.read_back();
        KESTREL_TRY(submit(target));
        target.copy_rows_out(image);
        if (premultiplied) unpremultiply(image);
      }
      for (std::size_t i = run.begin; i < run.end; ++i) rasterize_textured_mesh(image, w, h, shapes[i]);
      if (premultiplied) premultiply(image);
      target.copy_rows_in(image);
      target.upload();
    }
    target.read_back();
    KESTREL_TRY(submit(target));
    target.copy_rows_out(image);
    if (premultiplied) unpremultiply(image);
    return {};
  }
};

GpuRenderer::GpuRenderer(std::unique_ptr<Gpu> gpu, std::uint32_t width, std::uint32_t height, std::string api_name)
    : gpu_(std::move(gpu)), width_(width), height_(height), api_name_(std::move(api_name)) {}

GpuRenderer::~GpuRenderer() = default;

Result<std::unique_ptr<GpuRenderer>> GpuRenderer::create(std::uint32_t width, std::uint32_t height, Submit submit) {
  if (width == 0 || height == 0 || width > gpu::kMaxTargetSide || height > gpu::kMaxTargetSide) {
    return std::unexpected(AppError::render(
        fmt::format("Output size {}x{} is outside 1 to {} pixels per side", width, height, gpu::kMaxTargetSide)));
  }
  auto device = gpu::Device::create(gpu::software_adapter_allowed());
  if (!device) return std::unexpected(AppError::render(device.error()));
  auto target = gpu::Target::create(*device, width, height);
  if (!target) return std::unexpected(AppError::render(target.error()));
  if (!submit) {
    submit = [](gpu::Target& t) -> Status {
      if (auto r = t.submit(); !r) return std::unexpected(AppError::render(r.error()));
      return {};
    };
  }
  std::string api_name = "Vulkan: " + device->adapter_name();
  auto state = std::make_unique<Gpu>(Gpu{std::move(*device), std::move(*target), std::move(submit), {}, {}});
  return std::make_unique<GpuRenderer>(std::move(state), width, height, std::move(api_name));
}

bool GpuRenderer::gpu_ok(const Status& status) {
  if (status) return true;
  log::warn(kTarget, "[RenderEngine] GPU rendering failed ({}), rendering on the CPU from now on", status.error());
  cpu_.emplace(width_, height_);
  return false;
}

void GpuRenderer::clear(std::uint32_t background) {
  if (cpu_) return;
  gpu_->target.clear(clear_color(background));
  gpu_ok(gpu_->submit(gpu_->target));
}

void GpuRenderer::draw_shapes(std::span<const RenderShape> shapes) {
  if (cpu_) return;
  // Every shape as a solid mesh in its colour, textures or not, in one draw.
  Geometry& geometry = gpu_->geometry;
  geometry.clear();
  for (const RenderShape& shape : shapes) {
    if (!geometry.append(shape, shape.color)) {
      gpu_ok(std::unexpected(AppError::render("GPU frame has too many vertices")));
      return;
    }
  }
  if (!gpu_ok(gpu_->set_geometry())) return;
  gpu_->target.draw(0, static_cast<std::uint32_t>(geometry.indices.size()));
  gpu_ok(gpu_->submit(gpu_->target));
}

RenderedFrame GpuRenderer::render(std::uint32_t background, std::span<const RenderShape> shapes) {
  if (!cpu_) {
    RenderedFrame frame = background_frame(width_, height_, background);
    if (gpu_ok(gpu_->draw_frame(background, shapes, frame.rgba))) return frame;
  }
  return cpu_->render(background, shapes);
}

RenderedFrame GpuRenderer::render_bitmap(std::span<const std::uint8_t> picture, std::uint32_t src_width,
                                         std::uint32_t src_height, std::uint32_t background) {
  return scale_picture(picture, src_width, src_height, background, width_, height_);
}

}  // namespace kestrel
