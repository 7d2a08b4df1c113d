#include "engine/pipeline/conversion_run.h"

#include "base/bounded_channel.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/out_of_memory.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "engine/frame/image_sequence.h"
#include "engine/pipeline/sound_track.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "engine/media/encoder_sink.h"
#include "engine/media/ffmpeg_location.h"
#include "platform/staged_output.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/pipeline/cancel_watch.h"
#include "engine/pipeline/exports.h"
#include "engine/pipeline/format_traits.h"
#include "engine/pipeline/image_sequence_sink.h"
#include "engine/pipeline/render_thread.h"
#include "engine/render_engine/swf_render_engine.h"
#include "base/owned_path.h"

#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::pipeline";
constexpr double kMaxGifFps = 50.0;

using Path = std::filesystem::path;

std::string_view codec_log_name(const ConvertSettings& settings) {
  VideoCodec codec = VideoCodec::H264;
  if (settings.video_codec) {
    codec = *settings.video_codec;
  } else {
    switch (settings.output_format) {
      case OutputFormat::Avi:
      case OutputFormat::AviAlpha: codec = VideoCodec::Xvid; break;
      case OutputFormat::Mov: codec = VideoCodec::Prores; break;
      case OutputFormat::Mkv: codec = VideoCodec::Vp9; break;
      default: break;
    }
  }
  switch (codec) {
    case VideoCodec::Hevc: return "HEVC";
    case VideoCodec::Vp9: return "VP9";
    case VideoCodec::Prores: return "ProRes";
    case VideoCodec::Xvid: return "Xvid";
    case VideoCodec::H264: break;
  }
  return "H264";
}

// Everything settled before the first frame.
struct RunPlan {
  SwfHeaderInfo header;
  OutputSize render;
  double source_fps = 30.0;
  double output_fps = 30.0;
  FrameRange range;
  Path folder;
  Path output;
};

Result<RunPlan> settle_plan(RunControl& control, std::span<const std::uint8_t> movie, std::string_view stem,
                            const ConvertSettings& settings, const AppSettings& app,
                            const std::optional<Path>& output_path) {
  RunPlan plan;
  // The probe decompresses the whole body, which takes a while for a large one; a cancel stops it.
  auto header = parse_swf_header(movie, &control.cancel);
  if (!header) return std::unexpected(failure_or_cancel(control, header.error()));
  plan.header = *header;
  auto size = resolve_output_size(plan.header.width, plan.header.height, settings);
  if (!size) return std::unexpected(size.error());
  plan.render = *size;

  const double rate = plan.header.frame_rate;
  plan.source_fps = rate > 0 && std::isfinite(rate) ? rate : 30.0;
  plan.output_fps = settings.fps.value_or(plan.source_fps);
  if (!std::isfinite(plan.output_fps) || plan.output_fps < 1 || plan.output_fps > 240) {
    return std::unexpected(AppError::encoder(fmt::format("Invalid output FPS: {}", plan.output_fps)));
  }

  // A GIF frame's delay is a whole number of centiseconds, and viewers show a delay below 2 as
  // 10: above 50 frames per second the GIF would play several times too slowly. FFmpeg drops
  // frames to keep the movie's speed at 50.
  if (settings.output_format == OutputFormat::Gif && plan.output_fps > kMaxGifFps) {
    log::info(kTarget, "[Video Pipeline] GIF frame rate {} capped at {}", plan.output_fps, kMaxGifFps);
    plan.output_fps = kMaxGifFps;
  }

  // MPEG-2 carries eight frame rates only; FFmpeg would otherwise pick one itself and drop or
  // repeat frames where it pleases. The fps filter then shows the movie's frame of each moment.
  if (settings.output_format == OutputFormat::Mpeg) {
    const double rate = nearest_mpeg_frame_rate(plan.output_fps);
    if (rate != plan.output_fps) {
      log::info(kTarget, "[Video Pipeline] MPEG frame rate {} changed to {}, the nearest rate MPEG-2 carries",
                rate_text(plan.output_fps), rate_text(rate));
      plan.output_fps = rate;
    }
  }

  plan.range = frame_range(plan.header.num_frames, settings);
  plan.folder = output_folder(settings, app);
  std::error_code ec;
  std::filesystem::create_directories(plan.folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  plan.output = output_path ? *output_path : default_output_path(plan.folder, stem, settings.output_format);
  return plan;
}

// The movie's sound in a temporary WAV in the output folder; an empty OwnedPath when the movie
// has no sound that can be read. A movie with sound whose extraction was stopped from outside
// (a full disk, a killed FFmpeg) fails the run with that cause instead of losing its sound. The
// run's cancel ends the extraction early; the caller then answers the cancel.
Result<OwnedPath> extract_sound(std::span<const std::uint8_t> movie, const Path& folder, const AppSettings& app,
                                const std::atomic<bool>& cancel) {
  log::info(kTarget, "[Audio Pipeline] Extracting audio from SWF...");
  OwnedPath wav(folder / fmt::format("{}{}.wav", platform::kTempAudioPrefix, new_uuid_v4()));
  if (auto extracted = extract_sound_track(movie, wav.path(), app, &cancel); !extracted) {
    if (cancel.load()) return OwnedPath{};
    if (extracted.error().cause == SoundFailure::System) {
      log::error(kTarget, "[Audio Pipeline] Audio extraction failed: {}", extracted.error().error);
      return std::unexpected(std::move(extracted.error().error));
    }
    log::info(kTarget, "[Audio Pipeline] No audio in SWF or extraction failed: {}", extracted.error().error);
    return OwnedPath{};
  }
  log::info(kTarget, "[Audio Pipeline] Audio extracted -> {}", wav.path().string());
  return wav;
}

bool keeps_alpha(const ConvertSettings& settings) {
  return settings.alpha_channel || settings.output_format == OutputFormat::AviAlpha;
}

// What the stage is drawn on: transparent when the output keeps alpha, so that only what the
// movie draws is opaque; the fill colour where one is settled; else the movie's own background.
std::optional<swf::Rgba> stage_background(const ConvertSettings& settings) {
  if (keeps_alpha(settings)) return swf::Rgba{0, 0, 0, 0};
  if (!settings.background_color) return std::nullopt;
  auto fill = parse_hex_color(*settings.background_color);
  if (!fill) return std::nullopt;
  return swf::Rgba{fill->r, fill->g, fill->b, 255};
}

// The run's services with engines that draw over the stage background of the settings.
RunServices with_stage_background(RunServices services, const ConvertSettings& settings) {
  auto stage = stage_background(settings);
  if (!stage || !services.make_engine) return services;
  services.make_engine = [make = std::move(services.make_engine), stage](std::uint32_t width, std::uint32_t height) {
    auto engine = make(width, height);
    if (engine) (*engine)->set_stage_background(stage);
    return engine;
  };
  return services;
}

Result<FrameFinish> settle_finish(const RunPlan& plan, const ConvertSettings& settings) {
  FrameFinish finish;
  finish.render_width = plan.render.width;
  finish.render_height = plan.render.height;
  finish.encode_width = even_side(plan.render.width);
  finish.encode_height = even_side(plan.render.height);
  if (!keeps_alpha(settings) && settings.background_color) finish.background = parse_hex_color(*settings.background_color);
  finish.crop = scale_crop_rect(settings.crop, plan.header.width, plan.header.height, plan.render.width,
                                plan.render.height);
  if (finish.crop) {
    log::info(kTarget, "[Video Pipeline] Encode size {}x{} (render {}x{}, crop={} → scaled to fill)",
              finish.encode_width, finish.encode_height, plan.render.width, plan.render.height,
              crop_debug_text(finish.crop));
  }
  if (settings.watermark) {
    auto overlay = prepare_image_watermark(*settings.watermark, finish.encode_width, finish.encode_height);
    if (!overlay) return std::unexpected(overlay.error());
    finish.image_overlay = std::move(*overlay);
  }
  if (const auto& text = settings.text_watermark; text && !trim_white_space(text->text).empty()) {
    auto overlay = render_text_watermark(*text, finish.encode_width, finish.encode_height);
    if (!overlay) return std::unexpected(overlay.error());
    finish.text_overlay = std::move(*overlay);
  }
  return finish;
}

EncoderConfig encoder_config(const RunPlan& plan, const ConvertSettings& settings, const FrameFinish& finish,
                             const OwnedPath& wav) {
  EncoderConfig config;
  config.duration_secs = plan.range.count() / plan.source_fps;
  config.output_path = plan.output;
  if (!wav.path().empty()) config.audio_path = wav.path();
  config.input_fps = plan.source_fps;
  config.output_fps = plan.output_fps;
  config.audio_start_secs = plan.range.start / plan.source_fps;
  config.width = finish.encode_width;
  config.height = finish.encode_height;
  config.alpha = keeps_alpha(settings);
  config.format = settings.output_format;
  config.quality = settings.quality;
  return config;
}

// The render thread with the frame queue's receiving end and the outcome it hands back. It is
// started before the sound is extracted and the encoder started, so that the engine loads and the
// first frames fill the queue meanwhile. Going away closes the receiving end first, so a render
// thread waiting for room wakes, and then joins the thread.
class RenderThread {
 public:
  // Throws std::system_error when the system refuses the thread.
  RenderThread(std::size_t capacity, std::shared_ptr<const std::vector<std::uint8_t>> movie,
               std::shared_ptr<RunControl> control, const RenderEngineFactory& make_engine, const RunPlan& plan) {
    auto [sender, receiver] = make_bounded_channel<RenderedFrame>(capacity);
    frames_ = std::move(receiver);
    RenderThreadContext context{std::move(sender), std::move(movie),    std::move(control),
                                make_engine,       plan.render.width,   plan.render.height,
                                plan.range.start,  plan.range.end,      plan.range.count()};
    // The promise goes with the context: a thread that ends before its load breaks it, which
    // ends a wait for the load as well.
    auto loaded = std::make_shared<std::promise<void>>();
    loaded_ = loaded->get_future();
    context.loaded = [loaded] { loaded->set_value(); };
    std::promise<Status> promise;
    outcome_ = promise.get_future();
    thread_ = std::thread([context = std::move(context), promise = std::move(promise)]() mutable {
      try {
        promise.set_value(render_thread_main(std::move(context)));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
  }
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;
  ~RenderThread() { join(); }

  ChannelReceiver<RenderedFrame>& frames() { return frames_; }
  // Waits until the engine's load has ended (or the thread has); false when the run is
  // cancelled first.
  bool wait_loaded(const RunControl& control) {
    while (loaded_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (control.cancel_requested()) return false;
    }
    return true;
  }
  void join() {
    frames_.close();
    if (thread_.joinable()) thread_.join();
  }
  // After join: the thread's result, or the exception that ended it.
  std::future<Status>& outcome() { return outcome_; }

 private:
  ChannelReceiver<RenderedFrame> frames_;
  std::future<void> loaded_;
  std::future<Status> outcome_;
  std::thread thread_;  // last: joined before the members above go
};

// Creates the queue and starts the render thread; a thread the system refuses ends the run.
Result<std::unique_ptr<RenderThread>> start_render_thread(std::shared_ptr<const std::vector<std::uint8_t>> movie,
                                                          const std::shared_ptr<RunControl>& control,
                                                          const RunPlan& plan, const RunServices& services) {
  const std::uint32_t width = even_side(plan.render.width);
  const std::uint32_t height = even_side(plan.render.height);
  const std::size_t capacity = frame_queue_capacity(width, height);
  log::info(kTarget, "[Video Pipeline] Frame queue capacity={} for {}x{}", capacity, width, height);
  try {
    return std::make_unique<RenderThread>(capacity, std::move(movie), control, services.make_engine, plan);
  } catch (const std::system_error& e) {
    log::error(kTarget, "[Video Pipeline] Failed to start render thread: {}", e.what());
    return std::unexpected(AppError::render(fmt::format("Failed to start render thread: {}", e.what())));
  }
}

// The consuming half of a video run, with the render thread already running.
Result<Path> run_video(RunControl& control, const std::shared_ptr<RunControl>& shared_control,
                       RenderThread& renderer, const RunPlan& plan, const FrameFinish& finish,
                       const EncoderConfig& config, platform::StagedOutput& staged, const OwnedPath& wav,
                       const ConvertSettings& settings,
                       const AppSettings& app, const ProgressReporter& reporter, const RunServices& services) {
  if (!services.make_sink) return std::unexpected(AppError::pipeline("No frame sink available"));
  auto made = services.make_sink(config, app);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<FrameSink> sink = std::move(*made);
  log::info(kTarget, "[Video Pipeline] Encoder initialized, waiting for frames...");
  // A cancel kills a stalled encoder, so a write blocked on it returns.
  CancelWatch watch(shared_control, [&sink] { sink->interrupt(); });

  ChannelReceiver<RenderedFrame>& receiver = renderer.frames();
  const std::uint32_t count = plan.range.count();
  std::uint32_t written = 0;
  bool cancelled = false;
  std::optional<AppError> write_error;
  while (auto frame = receiver.receive()) {
    // A paused run sends nothing more to FFmpeg: frames already queued wait with the render
    // thread, so neither the output nor the progress moves until the run resumes.
    if (!wait_out_pause(control)) {
      cancelled = true;
      break;
    }
    finish.apply(frame->rgba);
    if (auto ok = sink->write_frame(std::as_bytes(std::span(frame->rgba)), frame->frame_index); !ok) {
      log::error(kTarget, "[Video Pipeline] Failed to write frame {}: {}", frame->frame_index, ok.error());
      write_error = ok.error();
      break;
    }
    ++written;
    control.progress.exchange(progress_percent(written, count));
    reporter.report(written, count);
    if (control.cancel_requested()) {
      cancelled = true;
      break;
    }
  }
  // Nor is a paused run finished: it completes only once resumed.
  if (!cancelled && !write_error && !wait_out_pause(control)) cancelled = true;
  log::info(kTarget, "Encoding: {} frames written to FFmpeg (expected {})", written, count);
  receiver.close();
  bool aborted = false;
  if (cancelled || control.cancel_requested()) {
    log::info(kTarget, "[Video Pipeline] Cancelled by user after {} frames", written);
    sink->abort();
    aborted = cancelled = true;
  }

  renderer.join();
  Status rendered;
  try {
    rendered = renderer.outcome().get();
  } catch (const std::bad_alloc&) {
    log::error(kTarget, "Render thread failed: {}", kOutOfMemoryText);
    if (!aborted) sink->abort();
    return std::unexpected(AppError::render(std::string(kOutOfMemoryText)));
  } catch (const std::exception& e) {
    log::error(kTarget, "Render thread panicked: {}", e.what());
    if (!aborted) sink->abort();
    return std::unexpected(AppError::render("Render thread panicked"));
  } catch (...) {
    log::error(kTarget, "Render thread panicked: {}", "unknown exception");
    if (!aborted) sink->abort();
    return std::unexpected(AppError::render("Render thread panicked"));
  }
  if (!rendered) {
    log::error(kTarget, "Render thread failed: {}", rendered.error());
    if (!aborted) sink->abort();
    return std::unexpected(rendered.error());
  }
  log::info(kTarget, "Render thread completed successfully");
  if (written != count) log::warn(kTarget, "[Video Pipeline] Frame count mismatch: encoded {} of {}", written, count);
  if (cancelled) return std::unexpected(cancelled_run(control));
  if (write_error) {
    sink->abort();
    return std::unexpected(*write_error);
  }

  log::info(kTarget, "[Video Pipeline] Finalizing FFmpeg (muxing output)...");
  control.progress.exchange(99);
  if (auto finished = sink->finish(); !finished) {
    // A cancel that arrives while FFmpeg finalises kills it; that failure is the cancel.
    if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
    return std::unexpected(finished.error());
  }

  std::error_code ec;
  const auto size = std::filesystem::file_size(staged.temp_path(), ec);
  if (ec || size == 0) {
    return std::unexpected(AppError::encoder(fmt::format("FFmpeg produced empty output file: {}", plan.output.string())));
  }
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
  // Only a complete, checked output takes the final name, and never one that holds a file this
  // run did not write (another job's, another instance's, the user's): the next free name then.
  auto committed = staged.commit_as_new();
  if (!committed) {
    log::error(kTarget, "[Video Pipeline] Could not move the output to {}: {}", plan.output.string(),
               os_error_text(committed.error()));
    return std::unexpected(AppError::io(committed.error()));
  }
  const Path output = *committed;
  if (output != plan.output) {
    log::warn(kTarget, "[Video Pipeline] {} is taken; the output is {}", plan.output.string(), output.string());
  }
  log::info(kTarget, "[Video Pipeline] Output file ready: {} ({} bytes)", output.string(), size);
  log::info(kTarget, "[Video Pipeline] Encoding complete, FFmpeg finalized");

  std::optional<Path> sidecar;
  if (!wav.path().empty() && settings.export_audio_sidecar) {
    if (auto mp3 = write_mp3_sidecar(wav.path(), output, app, &control.cancel)) {
      log::info(kTarget, "[Audio Pipeline] Sidecar MP3 written: {}", mp3->string());
      sidecar = *mp3;
    } else if (!control.cancel_requested()) {
      log::warn(kTarget, "[Audio Pipeline] Sidecar MP3 failed: {}", mp3.error());
    }
  }
  // A cancel that came while the output took its name or the sidecar was made: a run shown as
  // cancelled leaves no new file.
  if (control.cancel_requested()) {
    remove_output(output);
    if (sidecar) remove_output(*sidecar);
    return std::unexpected(cancelled_run(control));
  }
  return output;
}

void log_sound_skipped() { log::info(kTarget, "[Audio Pipeline] Skipped (image sequence or GIF output)"); }

void log_start(const RunPlan& plan, std::string_view codec) {
  log::info(kTarget, "[Video Pipeline] Starting: {}x{}, frames {}-{}, codec={}", plan.render.width,
            plan.render.height, plan.range.start, plan.range.end, codec);
}

// The images go into a temporary folder beside the final one ("_temp_output_{uuid}"), which takes
// the final name (or the next free one) only when every frame is written: a cancelled or failed
// export leaves no folder that looks finished.
Result<Path> sequence_road(RunControl& control, std::span<const std::uint8_t> movie, const RunPlan& plan,
                           std::string_view stem, const ConvertSettings& settings,
                           const std::optional<Path>& output_path, const ProgressReporter& reporter,
                           const RunServices& services) {
  log_sound_skipped();
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
  log_start(plan, codec_log_name(settings));
  auto finish = settle_finish(plan, settings);
  if (!finish) return std::unexpected(finish.error());
  EncoderConfig config = encoder_config(plan, settings, *finish, OwnedPath{});
  auto folder = image_sequence_folder(plan.folder, output_path, stem, settings.output_format);
  if (!folder) return std::unexpected(folder.error());
  platform::StagedOutput staged(*folder, platform::StagedOutput::Kind::Folder);
  if (auto made = create_image_sequence_folder(staged.temp_path()); !made) return std::unexpected(made.error());
  config.output_path = staged.temp_path();
  auto written = export_image_sequence(control, movie, config, plan.range, *finish, staged.temp_path(), reporter,
                                       services);
  if (!written) return std::unexpected(failure_or_cancel(control, written.error()));
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
  auto committed = staged.commit_as_new();
  if (!committed) {
    return std::unexpected(AppError::encoder(fmt::format("{}: could not name the image sequence folder {}",
                                                         os_error_text(committed.error()), folder->string())));
  }
  if (control.cancel_requested()) {
    remove_output(*committed);
    return std::unexpected(cancelled_run(control));
  }
  log::info(kTarget, "[Video Pipeline] Image sequence ready: {}", committed->string());
  return *committed;
}

// Up to this declared length the sound is extracted while the render engine loads the movie: two
// decompressed copies of such a body cost little memory.
constexpr std::uint64_t kConcurrentExtractionLimit = 64u * 1024 * 1024;

// The uncompressed length a movie file declares (bytes 4 to 7, little-endian), which bounds what
// its decompression produces. A length below the header's own 8 bytes bounds nothing (the reader
// then takes the whole stream) and counts as unlimited.
std::uint64_t declared_length(std::span<const std::uint8_t> movie) {
  if (movie.size() < 8) return movie.size();
  const std::uint64_t length = std::uint64_t{movie[4]} | std::uint64_t{movie[5]} << 8 |
                               std::uint64_t{movie[6]} << 16 | std::uint64_t{movie[7]} << 24;
  return length < 8 ? std::numeric_limits<std::uint64_t>::max() : length;
}

// Video and GIF. The render thread starts first: the engine loads, and the first frames fill the
// queue while the sound is extracted and FFmpeg starts, instead of after. Every way out joins the
// render thread (its owner closes the queue first) and removes the temporary WAV.
Result<Path> video_road(const std::shared_ptr<RunControl>& shared_control, std::vector<std::uint8_t> movie,
                        const RunPlan& plan, const ConvertSettings& settings, const AppSettings& app,
                        const ProgressReporter& reporter, const RunServices& services) {
  RunControl& control = *shared_control;
  const bool with_sound = settings.output_format != OutputFormat::Gif;
  if (!with_sound) log_sound_skipped();
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));

  auto shared_movie = std::make_shared<const std::vector<std::uint8_t>>(std::move(movie));
  auto renderer = start_render_thread(shared_movie, shared_control, plan, services);
  if (!renderer) return std::unexpected(renderer.error());
  OwnedPath wav;
  if (with_sound) {
    // The extraction decompresses the movie again; for a large body, waiting for the load to end
    // keeps the two decompressed bodies from being held at once. A small one is extracted while
    // the engine loads, so that FFmpeg starts that much sooner.
    if (declared_length(*shared_movie) > kConcurrentExtractionLimit && !(*renderer)->wait_loaded(control)) {
      return std::unexpected(cancelled_run(control));
    }
    auto extracted = extract_sound(*shared_movie, plan.folder, app, control.cancel);
    // A cancel kills a running extraction; its failure is then the cancel.
    if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
    if (!extracted) return std::unexpected(extracted.error());
    wav = std::move(*extracted);
  }
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));

  log_start(plan, codec_log_name(settings));
  auto finish = settle_finish(plan, settings);
  if (!finish) return std::unexpected(finish.error());
  // FFmpeg writes under a temporary name beside the output; every ending but success removes it.
  platform::StagedOutput staged(plan.output);
  EncoderConfig config = encoder_config(plan, settings, *finish, wav);
  config.output_path = staged.temp_path();
  return run_video(control, shared_control, **renderer, plan, *finish, config, staged, wav, settings, app, reporter,
                   services);
}

Result<Path> run_body(const std::shared_ptr<RunControl>& shared_control, std::vector<std::uint8_t> movie,
                      std::string_view file_stem, const ConvertSettings& settings, const AppSettings& app,
                      const std::optional<Path>& output_path, const ProgressReporter& reporter,
                      const RunServices& services) {
  RunControl& control = *shared_control;
  control.set_state(RunState::Running);
  control.progress.exchange(0);
  control.current_frame.exchange(0);
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));

  const std::string_view stem = file_stem.empty() ? std::string_view("output") : file_stem;
  auto planned = settle_plan(control, movie, stem, settings, app, output_path);
  if (!planned) return std::unexpected(planned.error());
  const RunPlan& plan = *planned;
  const OutputFormat format = settings.output_format;

  // Video, GIF and MP3 cannot be made without FFmpeg: say so before anything else needs it,
  // instead of failing in whichever step first tries to start it. The WAV and the image
  // sequences are written without it where the movie allows.
  if (!is_image_sequence(format) && format != OutputFormat::Wav) {
    if (auto found = locate_ffmpeg(app); !found) return std::unexpected(found.error());
  }
  if (is_audio_only(format)) {
    return export_audio_only(control, movie, plan.output, plan.folder, format == OutputFormat::Mp3, app, reporter);
  }
  const RunServices drawing = with_stage_background(services, settings);
  auto result = is_image_sequence(format)
                    ? sequence_road(control, movie, plan, stem, settings, output_path, reporter, drawing)
                    : video_road(shared_control, std::move(movie), plan, settings, app, reporter, drawing);
  if (!result) return result;
  control.set_state(RunState::Completed);
  control.progress.exchange(100);
  return result;
}

}  // namespace

AppError cancelled_run(RunControl& control) {
  control.set_state(RunState::Cancelled);
  return work_cancelled();
}

AppError failure_or_cancel(RunControl& control, AppError error) {
  return control.cancel_requested() ? cancelled_run(control) : std::move(error);
}

bool is_cancel_error(const AppError& error) {
  return error.kind() == AppError::Kind::Job && error.message() == kCancelledByUser;
}

FrameSinkFactory default_frame_sink_factory() {
  return [](const EncoderConfig& config, const AppSettings& settings) -> Result<std::unique_ptr<FrameSink>> {
    if (is_image_sequence(config.format)) return std::make_unique<ImageSequenceSink>(config);
    return EncoderSink::create(config, settings);
  };
}

RunServices default_run_services(const AppSettings& app_settings) {
  return RunServices{default_render_engine_factory(app_settings), default_frame_sink_factory()};
}

Result<Path> run_conversion(const std::shared_ptr<RunControl>& control, std::vector<std::uint8_t> movie,
                            std::string_view file_stem, const ConvertSettings& settings,
                            const AppSettings& app_settings, const std::optional<Path>& output_path,
                            const ProgressReporter& reporter, const RunServices& services) {
  try {
    return run_body(control, std::move(movie), file_stem, settings, app_settings, output_path, reporter, services);
  } catch (const std::bad_alloc&) {
    log::error(kTarget, "[Video Pipeline] Conversion failed: {}", kOutOfMemoryText);
    return std::unexpected(AppError::pipeline(std::string(kOutOfMemoryText)));
  } catch (const std::exception& e) {
    log::error(kTarget, "[Video Pipeline] Conversion ended by an exception: {}", e.what());
    return std::unexpected(AppError::pipeline(e.what()));
  } catch (...) {
    log::error(kTarget, "[Video Pipeline] Conversion ended by an exception: {}", "unknown exception");
    return std::unexpected(AppError::pipeline("unknown exception"));
  }
}

}  // namespace kestrel
