#pragma once
// The producing half of a video run: a thread of its own that owns a render engine, renders the
// run's frame range in timeline order and moves each frame into the bounded frame queue.

#include "base/bounded_channel.h"
#include "base/exception_boundary.h"
#include "engine/pipeline/run_control.h"
#include "engine/render_engine/render_engine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kestrel {

// Everything the render thread owns; moved into it when it starts.
struct RenderThreadContext {
  ChannelSender<RenderedFrame> frames;  // the queue's only sending end
  // The whole movie file, shared with the worker, which reads it for the sound meanwhile.
  std::shared_ptr<const std::vector<std::uint8_t>> movie;
  std::shared_ptr<RunControl> control;  // reads cancel and pause; writes state, current_frame, progress
  RenderEngineFactory make_engine;
  std::uint32_t render_width = 0;
  std::uint32_t render_height = 0;
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;  // exclusive
  std::uint32_t frame_count = 0;
  // Called once, when the engine's load has ended either way (not at all when the thread ends
  // before it: its owner learns that from the thread's end).
  std::function<void()> loaded;
};

// Renders start_frame .. end_frame into the queue. Ends normally when the range is done, when a
// cancel is honoured (state := Cancelled) or when the worker has closed the queue; fails only
// when the engine cannot be made or the movie loaded, or a frame cannot be prepared or rendered.
// Pause holds it between frames; it looks at cancel at least every 100 ms outside engine calls.
// The queue is closed when it returns.
Status render_thread_main(RenderThreadContext context);

// Seeks an engine that has just loaded a movie to `start_frame`: when above 0, resets playback
// and prepares the last frame not beyond it (the movie's own frame count may be smaller than the
// range's); the cursor then points there, so the loop prepares that frame once more.
Status seek_to_start(RenderEngine& engine, std::uint32_t start_frame);

// Prepares the next timeline frame while the cursor lies inside the movie and renders `frame`.
Result<RenderedFrame> render_next(RenderEngine& engine, std::uint32_t frame);

// How the render thread ended: render_thread_main's result, or the exception that ended it
// (described at the thread's edge; the worker answers it when it joins).
struct RenderOutcome {
  Status status;
  std::optional<CaughtException> thrown;
};

// The render thread with the frame queue's receiving end and the outcome it hands back. A video
// run starts it before the sound is extracted and the encoder started, so that the engine loads
// and the first frames fill the queue meanwhile. Going away closes the receiving end first, so a
// render thread waiting for room wakes, and then joins the thread.
class RenderThread {
 public:
  // Makes a queue of `capacity` frames and runs render_thread_main on `context` (whose `frames`
  // and `loaded` it sets); a thread the system refuses fails the start (Render).
  static Result<std::unique_ptr<RenderThread>> start(std::size_t capacity, RenderThreadContext context);

  // Throws std::system_error when the system refuses the thread.
  RenderThread(std::size_t capacity, RenderThreadContext context);
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;
  ~RenderThread() { join(); }

  ChannelReceiver<RenderedFrame>& frames() { return frames_; }
  // Waits until the engine's load has ended (or the thread has); false when the run is
  // cancelled first.
  bool wait_loaded(const RunControl& control);
  // Closes the receiving end and waits for the thread to end.
  void join();
  // After join: how the thread ended.
  std::future<RenderOutcome>& outcome() { return outcome_; }

 private:
  ChannelReceiver<RenderedFrame> frames_;
  std::future<void> loaded_;
  std::future<RenderOutcome> outcome_;
  std::thread thread_;  // last: joined before the members above go
};

}  // namespace kestrel
