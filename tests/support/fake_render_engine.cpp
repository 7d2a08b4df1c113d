/*
 * Imitates a render engine without drawing anything. Loading takes the frame count and rate from
 * the movie's header, preparing notes a frame number, and rendering fills the picture with the
 * colour of the noted frame. The pixels therefore follow prepare_frame, while the argument of
 * render_frame sets the index and timestamp and triggers the planned failures. Engines from one
 * factory share a log, whose lists are guarded by its mutex and whose counters are atomic.
 */
#include "support/fake_render_engine.h"

#include "engine/movie/swf_header_probe.h"

#include <stdexcept>

namespace kestrel::test {

std::array<std::uint8_t, 4> fake_frame_color(std::uint32_t frame) {
  // Red stays within 40 to 219 and green within 41 to 220, so the casts lose nothing. Frame 0
  // gives 40, 220, 40 and frame 1 gives 107, 191, 200.
  return {static_cast<std::uint8_t>(40 + frame * 67 % 180), static_cast<std::uint8_t>(220 - frame * 29 % 180),
          static_cast<std::uint8_t>(frame % 2 ? 200 : 40), 255};
}

std::vector<std::uint32_t> FakeEngineLog::prepared_frames() {
  std::lock_guard lock(mutex);
  return prepared;
}

std::vector<std::uint32_t> FakeEngineLog::rendered_frames() {
  std::lock_guard lock(mutex);
  return rendered;
}

FakeRenderEngine::FakeRenderEngine(std::uint32_t width, std::uint32_t height, FakeEngineOptions options,
                                   std::shared_ptr<FakeEngineLog> log)
    : width_(width), height_(height), options_(std::move(options)), log_(std::move(log)) {
  ++log_->engines_made;
  ++log_->engines_alive;
}

FakeRenderEngine::~FakeRenderEngine() { --log_->engines_alive; }

Status FakeRenderEngine::load_swf(std::span<const std::uint8_t> bytes) {
  if (options_.before_load) options_.before_load(cancel_);
  if (options_.load_error) return std::unexpected(*options_.load_error);
  auto header = parse_swf_header(bytes);
  if (!header) return std::unexpected(AppError::swf_parse("SWF parsing failed: " + header.error().message()));
  total_frames_ = options_.total_frames.value_or(header->num_frames);
  frame_rate_ = header->frame_rate;
  loaded_ = true;
  frame_cursor = 0;
  // Until the next prepare_frame there is no shown frame, and rendering yields fully transparent
  // black.
  shown_.reset();
  return {};
}

void FakeRenderEngine::reset_playback() { shown_.reset(); }

Status FakeRenderEngine::prepare_frame(std::uint32_t frame) {
  if (!loaded_) return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  {
    std::lock_guard lock(log_->mutex);
    log_->prepared.push_back(frame);
  }
  // A frame past the end is logged but leaves the picture alone: with 3 frames, preparing 5 after
  // 2 still shows 2.
  if (frame < total_frames_) shown_ = frame;
  return {};
}

Result<RenderedFrame> FakeRenderEngine::render_frame(std::uint32_t frame) {
  if (!loaded_) return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  // Both planned failures come before the log entry, so a frame that failed is not listed as
  // rendered.
  if (options_.throw_render_at == frame) throw std::runtime_error("fake engine exploded");
  if (options_.fail_render_at == frame) {
    return std::unexpected(AppError::render("fake render failure at frame " + std::to_string(frame)));
  }
  {
    std::lock_guard lock(log_->mutex);
    log_->rendered.push_back(frame);
  }
  RenderedFrame out;
  out.width = width_;
  out.height = height_;
  out.frame_index = frame;
  // Frame 12 at 24 frames per second gets 0.5 seconds; a rate of zero gives 0 instead of a
  // division by zero.
  out.timestamp = frame_rate_ > 0 ? frame / frame_rate_ : 0.0;
  out.rgba.resize(std::size_t{width_} * height_ * 4);
  const auto color = shown_ ? fake_frame_color(*shown_) : std::array<std::uint8_t, 4>{0, 0, 0, 0};
  for (std::size_t p = 0; p < out.rgba.size(); p += 4) std::copy(color.begin(), color.end(), out.rgba.begin() + p);
  return out;
}

RenderEngineFactory fake_engine_factory(std::shared_ptr<FakeEngineLog> log, FakeEngineOptions options) {
  return [log = std::move(log), options = std::move(options)](
             std::uint32_t width, std::uint32_t height) -> Result<std::unique_ptr<RenderEngine>> {
    if (options.create_error) return std::unexpected(*options.create_error);
    // The options are copied into each engine and the log pointer is shared, so the factory can be
    // called repeatedly.
    return std::make_unique<FakeRenderEngine>(width, height, options, log);
  };
}

}  // namespace kestrel::test
