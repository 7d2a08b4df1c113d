#pragma once
// What the owners of a render engine (the conversion's render thread, the image-sequence export,
// the preview thread) see of it. The program has one implementation, SwfRenderEngine; tests of
// the owners may hand in their own through a RenderEngineFactory.
//
// Calling order of an owner: build the engine for an output size, load_swf once, then for each
// wanted frame prepare_frame and render_frame; reset_playback before jumping backwards.

#include "engine/render/renderer.h"
#include "model/app_error.h"
#include "swf/records.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace kestrel {

class RenderEngine {
 public:
  virtual ~RenderEngine() = default;

  // Loads a whole movie file (FWS, CWS or ZWS), resets playback and sets total_frames; the
  // cursor goes back to 0. Nothing is prepared afterwards.
  virtual Status load_swf(std::span<const std::uint8_t> bytes) = 0;
  // Clears the display state (and restarts a stream decoder) before a jump; keeps the cursor.
  virtual void reset_playback() = 0;
  // Brings the display state to timeline frame `frame`; past the end changes nothing.
  virtual Status prepare_frame(std::uint32_t frame) = 0;
  // Draws the state prepared last at the engine's size, stamped with `frame`.
  virtual Result<RenderedFrame> render_frame(std::uint32_t frame) = 0;
  // Frames of the loaded movie's timeline (0 before a load).
  virtual std::uint32_t total_frames() const = 0;
  // The loaded movie's frame rate in frames per second (24 before a load).
  virtual double frame_rate() const = 0;
  // The owner's cancel request (none by default). Once it is set, a load, a preparation or a
  // render stops within a frame's worth of work and fails with the Job error "Cancelled by
  // user"; the engine is left loaded and can go on once the flag is clear. The flag must
  // outlive the engine's calls.
  virtual void set_cancel(const std::atomic<bool>* /*cancel*/) {}
  // What every frame is drawn over in place of the movie's own background colour: a colour
  // of the owner's (alpha 0 for a transparent stage). None, the default, keeps the movie's.
  virtual void set_stage_background(std::optional<swf::Rgba> /*colour*/) {}

  // The next timeline frame the owner will prepare; written only by the owner.
  std::uint32_t frame_cursor = 0;
};

// Builds an engine for an output size in pixels; fails only when no renderer can be made.
using RenderEngineFactory =
    std::function<Result<std::unique_ptr<RenderEngine>>(std::uint32_t width, std::uint32_t height)>;

}  // namespace kestrel
