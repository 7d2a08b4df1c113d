#pragma once
// FakeRenderEngine: a RenderEngine for tests of its owners. Each rendered frame is one solid
// colour, fake_frame_color() of the timeline frame prepared last, so a test can tell from the
// pixels which frame it got. Every call is recorded in a shared FakeEngineLog.

#include "engine/render_engine/render_engine.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

// RGBA of the picture of timeline frame `frame` (opaque, far apart for neighbouring frames).
std::array<std::uint8_t, 4> fake_frame_color(std::uint32_t frame);

struct FakeEngineOptions {
  // The engine's own frame count; none: the header's frame count of the loaded movie.
  std::optional<std::uint32_t> total_frames;
  std::optional<AppError> create_error;          // the factory fails with it
  std::optional<AppError> load_error;            // load_swf fails with it
  std::optional<std::uint32_t> fail_render_at;   // render_frame of this index fails
  std::optional<std::uint32_t> throw_render_at;  // render_frame of this index throws
  // Runs first in load_swf with the owner's cancel request (none when it gave none): a test holds
  // the load there, until something has happened or until the owner asks the engine to stop.
  std::function<void(const std::atomic<bool>* cancel)> before_load;
};

struct FakeEngineLog {
  std::mutex mutex;
  std::vector<std::uint32_t> prepared;  // guarded by mutex
  std::vector<std::uint32_t> rendered;  // guarded by mutex
  std::atomic<int> engines_made{0};
  std::atomic<int> engines_alive{0};

  std::vector<std::uint32_t> prepared_frames();
  std::vector<std::uint32_t> rendered_frames();
};

class FakeRenderEngine final : public RenderEngine {
 public:
  FakeRenderEngine(std::uint32_t width, std::uint32_t height, FakeEngineOptions options,
                   std::shared_ptr<FakeEngineLog> log);
  ~FakeRenderEngine() override;

  Status load_swf(std::span<const std::uint8_t> bytes) override;
  void reset_playback() override;
  Status prepare_frame(std::uint32_t frame) override;
  Result<RenderedFrame> render_frame(std::uint32_t frame) override;
  std::uint32_t total_frames() const override { return total_frames_; }
  double frame_rate() const override { return frame_rate_; }
  void set_cancel(const std::atomic<bool>* cancel) override { cancel_ = cancel; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  FakeEngineOptions options_;
  std::shared_ptr<FakeEngineLog> log_;
  bool loaded_ = false;
  std::uint32_t total_frames_ = 0;
  double frame_rate_ = 0;
  std::optional<std::uint32_t> shown_;         // the frame prepared last
  const std::atomic<bool>* cancel_ = nullptr;  // recorded for before_load; the fake never stops on it
};

// A factory making FakeRenderEngines with these options, all recording into `log`.
RenderEngineFactory fake_engine_factory(std::shared_ptr<FakeEngineLog> log, FakeEngineOptions options = {});

}  // namespace kestrel::test
