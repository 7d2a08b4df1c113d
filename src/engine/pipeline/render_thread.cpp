/*
 * Runs the producing side of the pipeline on its own thread. The constructor builds the queue and
 * two promises, one for the end of the load and one for the outcome, then starts the thread. That
 * thread makes an engine, loads the movie, seeks, and then for each frame waits out a pause,
 * renders, and offers the frame to the queue. Cancel is polled between these steps and ends the
 * run with an empty status, not an error. Closing either end of the queue stops the other side, so
 * shutdown closes first and joins afterwards.
 */
#include "engine/pipeline/render_thread.h"

#include "base/log.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kPipeline;
// Bounds each wait for queue room and for the load, and so how late a cancel is noticed there.
constexpr auto kPollStep = std::chrono::milliseconds(100);

enum class Step { Go, Stop };

// Offers the frame until the queue takes it, looking at cancel before every attempt.
Step hand_over(RenderThreadContext& ctx, RenderedFrame frame, std::uint32_t index) {
  for (;;) {
    if (ctx.control->cancel_requested()) {
      ctx.control->set_state(RunState::Cancelled);
      return Step::Stop;
    }
    auto sent = ctx.frames.send_for(std::move(frame), kPollStep);
    if (sent) return Step::Go;
    if (sent.error().reason == SendError<RenderedFrame>::Reason::Closed) {
      log::warn(kTarget, "Frame channel closed, stopping render at frame {}", index);
      return Step::Stop;
    }
    // A refused send hands the frame back; without taking it back, the next attempt would offer a
    // moved-from frame.
    frame = std::move(sent.error().value);
  }
}

// A failed engine call once the run is cancelled: the engine stopped because it saw the cancel,
// so the thread ends normally, as on any honoured cancel.
Status ended_by(RunControl& control, const AppError& error) {
  if (!control.cancel_requested()) return std::unexpected(error);
  control.set_state(RunState::Cancelled);
  return {};
}

Status render_range(RenderThreadContext& ctx, std::uint32_t& frames_sent) {
  auto made =
      ctx.make_engine
          ? ctx.make_engine(ctx.render_width, ctx.render_height)
          : Result<std::unique_ptr<RenderEngine>>(std::unexpected(AppError::render("No render engine available")));
  if (!made) {
    log::error(kTarget, "Failed to create render engine: {}", made.error());
    return std::unexpected(made.error());
  }
  RunControl& control = *ctx.control;
  std::unique_ptr<RenderEngine> engine = std::move(*made);
  // Set before the load so that a cancel can interrupt it too. The engine keeps a pointer into the
  // control block, which the context's shared ownership keeps alive longer than the engine.
  engine->set_cancel(&control.cancel);
  log::info(kTarget, "Render engine initialized successfully");
  auto loaded = engine->load_swf(*ctx.movie);
  // Signals before the result is checked, so a failed load also wakes the waiter. The exchange
  // empties the callback, so it cannot run twice.
  if (ctx.loaded) std::exchange(ctx.loaded, {})();
  if (!loaded) {
    if (control.cancel_requested()) return ended_by(control, loaded.error());
    log::error(kTarget, "Failed to load SWF in render thread: {}", loaded.error());
    return loaded;
  }
  log::info(kTarget, "SWF loaded in render thread, total_frames={}", engine->total_frames());
  if (auto sought = seek_to_start(*engine, ctx.start_frame); !sought) return ended_by(control, sought.error());

  for (std::uint32_t i = ctx.start_frame; i < ctx.end_frame; ++i) {
    if (!wait_out_pause(control)) return {};
    auto frame = render_next(*engine, i);
    if (!frame) return ended_by(control, frame.error());
    if (hand_over(ctx, std::move(*frame), i) == Step::Stop) return {};
    // Counted only once the queue has the frame. The index is a timeline position while progress
    // uses the count: for frames 100 to 200, after frame 149 the count is 50 and progress is 50 ×
    // 99 / 100 = 49.
    ++frames_sent;
    control.current_frame.exchange(i);
    control.progress.exchange(progress_percent(frames_sent, ctx.frame_count));
  }
  return {};
}

}  // namespace

Status seek_to_start(RenderEngine& engine, std::uint32_t start_frame) {
  if (start_frame == 0) return {};
  engine.reset_playback();
  const std::uint32_t total = engine.total_frames();
  // A start of 500 in a 300-frame movie gives 299; the zero check keeps total - 1 from wrapping
  // around.
  const std::uint32_t target = total == 0 ? 0 : std::min(start_frame, total - 1);
  KESTREL_TRY(engine.prepare_frame(target));
  engine.frame_cursor = target;
  return {};
}

Result<RenderedFrame> render_next(RenderEngine& engine, std::uint32_t frame) {
  // Past the movie's end nothing more is prepared, but the requested frame is still rendered.
  if (engine.frame_cursor < engine.total_frames()) {
    KESTREL_TRY(engine.prepare_frame(engine.frame_cursor));
    ++engine.frame_cursor;
  }
  return engine.render_frame(frame);
}

Status render_thread_main(RenderThreadContext context) {
  log::info(kTarget, "Render thread started: {}x{}, frames {}-{}", context.render_width, context.render_height,
            context.start_frame, context.end_frame);
  std::uint32_t frames_sent = 0;
  Status result = render_range(context, frames_sent);
  // The engine went away inside render_range; closing the sender ends the queue for the worker
  // once it has taken the frames already in it.
  context.frames.close();
  log::info(kTarget, "Render thread finished: {} frames sent, channel closed", frames_sent);
  return result;
}

RenderThread::RenderThread(std::size_t capacity, RenderThreadContext context) {
  auto [sender, receiver] = make_bounded_channel<RenderedFrame>(capacity);
  frames_ = std::move(receiver);
  context.frames = std::move(sender);
  // The promise goes with the context: a thread that ends before its load breaks it, which
  // ends a wait for the load as well.
  auto loaded = std::make_shared<std::promise<void>>();
  loaded_ = loaded->get_future();
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer.
  context.loaded = [loaded] { loaded->set_value(); };
  std::promise<RenderOutcome> promise;
  outcome_ = promise.get_future();
  // Started last, when the members and the context are complete.
  thread_ = std::thread([context = std::move(context), promise = std::move(promise)]() mutable {
    promise.set_value(at_boundary(
        [&] {
          return RenderOutcome{render_thread_main(std::move(context)), {}};
        },
        [](CaughtException thrown) {
          // The empty status here reads as success, so look at the exception before trusting it.
          return RenderOutcome{{}, std::move(thrown)};
        }));
  });
}

Result<std::unique_ptr<RenderThread>> RenderThread::start(std::size_t capacity, RenderThreadContext context) {
  try {
    return std::make_unique<RenderThread>(capacity, std::move(context));
  } catch (const std::system_error& e) {
    log::error(kTarget, "[Video Pipeline] Failed to start render thread: {}", e.what());
    return std::unexpected(AppError::render(fmt::format("Failed to start render thread: {}", e.what())));
  }
}

bool RenderThread::wait_loaded(const RunControl& control) {
  // A broken promise also counts as ready, and since the future is only waited on, it throws
  // nothing here.
  while (loaded_.wait_for(kPollStep) != std::future_status::ready) {
    if (control.cancel_requested()) return false;
  }
  return true;
}

void RenderThread::join() {
  frames_.close();
  // The check lets the destructor call this again after an explicit join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrel
