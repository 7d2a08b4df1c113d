#include "engine/pipeline/conversion_run.h"

#include "base/bounded_channel.h"
#include "base/exception_boundary.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/owned_path.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "engine/frame/image_sequence.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "engine/media/encoder_sink.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/pipeline/cancel_watch.h"
#include "engine/pipeline/exports.h"
#include "engine/pipeline/image_sequence_sink.h"
#include "engine/pipeline/render_thread.h"
#include "engine/pipeline/sound_track.h"
#include "engine/render_engine/swf_render_engine.h"
#include "model/format_traits.h"
#include "platform/staged_output.h"

#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kPipeline;

using Path = std::filesystem::path;

std::string_view codec_log_name(const ConvertSettings& settings) {
  const VideoCodec codec = settings.video_codec.value_or(format_traits(settings.output_format).log_codec);
  switch (codec) {
    case VideoCodec::Hevc: return "HEVC";
    case VideoCodec::Vp9: return "VP9";
    case VideoCodec::Prores: return "ProRes";
    case VideoCodec::Xvid: return "Xvid";
    case VideoCodec::H264: break;
  }
  return "H264";
}
bool keeps_alpha(const ConvertSettings& settings) {
  return settings.alpha_channel || format_traits(settings.output_format).keeps_alpha;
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

// The movie's sound in a temporary WAV in the output folder; an empty OwnedPath when the movie
// has no sound that can be read. A movie with sound whose extraction was stopped from outside
// (a full disk, a killed FFmpeg) fails the run with that cause instead of losing its sound. The
// run's cancel ends the extraction early; the caller then answers the cancel. The track is made
// only up to the range's end frame: what follows would be cut away.
Result<OwnedPath> extract_sound(std::span<const std::uint8_t> movie, const Path& folder, const AppSettings& app,
                                const std::atomic<bool>& cancel, std::uint32_t end_frame) {
  log::info(kTarget, "[Audio Pipeline] Extracting audio from SWF...");
  OwnedPath wav(folder / fmt::format("{}{}.wav", platform::kTempAudioPrefix, new_uuid_v4()));
  if (auto extracted = extract_sound_track(movie, wav.path(), app, &cancel, end_frame); !extracted) {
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

// Up to this declared length the sound is extracted while the render engine loads the movie: two
// decompressed copies of such a body cost little memory.
constexpr std::uint64_t kConcurrentExtractionLimit = 64u * 1024 * 1024;

// The uncompressed length a movie file declares (bytes 4 to 7, little-endian), which bounds what
// its decompression produces. A length below the header's own 8 bytes bounds nothing (the reader
// then takes the whole stream) and counts as unlimited.
std::uint64_t declared_length(std::span<const std::uint8_t> movie) {
  if (movie.size() < 8) return movie.size();
  const std::uint64_t length = std::uint64_t{movie[4]} | std::uint64_t{movie[5]} << 8 | std::uint64_t{movie[6]} << 16 |
                               std::uint64_t{movie[7]} << 24;
  return length < 8 ? std::numeric_limits<std::uint64_t>::max() : length;
}

void log_sound_skipped() { log::info(kTarget, "[Audio Pipeline] Skipped (image sequence or GIF output)"); }

// The frame sink of a video run, ended exactly once: by finish, or else by abort, which every way
// out before finish takes on its own when nothing has ended the sink earlier.
class SinkEnd {
 public:
  explicit SinkEnd(std::unique_ptr<FrameSink> sink) : sink_(std::move(sink)) {}
  SinkEnd(const SinkEnd&) = delete;
  SinkEnd& operator=(const SinkEnd&) = delete;
  ~SinkEnd() { abort(); }

  FrameSink* operator->() const { return sink_.get(); }
  // Gives the output up, unless the sink has already been ended.
  void abort() {
    if (!std::exchange(ended_, true)) sink_->abort();
  }
  Status finish() {
    ended_ = true;
    return sink_->finish();
  }

 private:
  std::unique_ptr<FrameSink> sink_;
  bool ended_ = false;
};

// How the consuming loop of a video run ended.
struct FrameTally {
  std::uint32_t written = 0;
  bool cancelled = false;
  std::optional<AppError> write_error;
};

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

// One call of run_conversion: the values every step uses, held once, and the steps. The plan is
// settled first; the video, image-sequence and audio-only roads then read it.
class ConversionRun {
 public:
  ConversionRun(std::shared_ptr<RunControl> control, std::string_view file_stem, const ConvertSettings& settings,
                const AppSettings& app, const std::optional<Path>& output_path, const ProgressSink& reporter,
                const RunServices& services)
      : shared_control_(std::move(control)),
        control_(*shared_control_),
        stem_(file_stem.empty() ? std::string_view("output") : file_stem),
        settings_(settings),
        app_(app),
        output_path_(output_path),
        reporter_(reporter),
        services_(services) {}

  Result<Path> run(std::vector<std::uint8_t> movie);

 private:
  AppError cancelled() { return cancelled_run(control_); }
  Status settle_plan(std::span<const std::uint8_t> movie);
  Status settle_output_fps();
  Result<FrameFinish> settle_finish() const;
  EncoderConfig encoder_config(const FrameFinish& finish, const OwnedPath& wav) const;
  // Where the range's sound starts in the track, which runs from frame 0.
  double sound_start_secs() const { return plan_.range.start / plan_.source_fps; }
  void log_start() const;

  Result<Path> sequence_road(std::span<const std::uint8_t> movie);

  Result<Path> video_road(std::vector<std::uint8_t> movie);
  Result<std::unique_ptr<RenderThread>> start_render_thread(std::shared_ptr<const std::vector<std::uint8_t>> movie);
  Result<OwnedPath> sound_for_video(RenderThread& renderer, std::span<const std::uint8_t> movie);
  Result<Path> run_video(RenderThread& renderer, const FrameFinish& finish, const EncoderConfig& config,
                         platform::StagedOutput& staged, const OwnedPath& wav);
  FrameTally write_frames(RenderThread& renderer, SinkEnd& sink, const FrameFinish& finish);
  Status render_outcome(RenderThread& renderer);
  Result<Path> finish_output(SinkEnd& sink, platform::StagedOutput& staged, const OwnedPath& wav);
  Result<Path> commit_output(platform::StagedOutput& staged);
  std::optional<Path> write_sidecar(const OwnedPath& wav, const Path& output);

  const std::shared_ptr<RunControl> shared_control_;  // shared with the render thread and the cancel watch
  RunControl& control_;
  const std::string_view stem_;  // the movie file's stem, "output" when it has none
  const ConvertSettings& settings_;
  const AppSettings& app_;
  const std::optional<Path>& output_path_;  // the output the caller named, if any
  const ProgressSink& reporter_;
  RunServices services_;  // drawing over the stage background once the plan is settled
  RunPlan plan_;
};

Status ConversionRun::settle_plan(std::span<const std::uint8_t> movie) {
  // The probe decompresses the whole body, which takes a while for a large one; a cancel stops it.
  auto header = parse_swf_header(movie, &control_.cancel);
  if (!header) return std::unexpected(failure_or_cancel(control_, header.error()));
  plan_.header = *header;
  auto size = resolve_output_size(plan_.header.width, plan_.header.height, settings_);
  if (!size) return std::unexpected(size.error());
  plan_.render = *size;
  KESTREL_TRY(settle_output_fps());
  plan_.range = frame_range(plan_.header.num_frames, settings_);
  plan_.folder = output_folder(settings_, app_);
  std::error_code ec;
  std::filesystem::create_directories(plan_.folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  plan_.output = output_path_ ? *output_path_ : default_output_path(plan_.folder, stem_, settings_.output_format);
  return {};
}

Status ConversionRun::settle_output_fps() {
  plan_.source_fps = playing_frame_rate(plan_.header.frame_rate);
  plan_.output_fps = settings_.fps.value_or(plan_.source_fps);
  if (!std::isfinite(plan_.output_fps) || plan_.output_fps < 1 || plan_.output_fps > 240) {
    return std::unexpected(AppError::encoder(fmt::format("Invalid output FPS: {}", plan_.output_fps)));
  }

  switch (format_traits(settings_.output_format).frame_rates) {
    case FrameRateRule::Any: break;
    case FrameRateRule::GifDelays:
      // FFmpeg drops frames to keep the movie's speed at the cap.
      if (plan_.output_fps > kMaxGifFps) {
        log::info(kTarget, "[Video Pipeline] GIF frame rate {} capped at {}", plan_.output_fps, kMaxGifFps);
        plan_.output_fps = kMaxGifFps;
      }
      break;
    case FrameRateRule::Mpeg2Rates: {
      // FFmpeg would otherwise pick a rate itself and drop or repeat frames where it pleases. The
      // fps filter then shows the movie's frame of each moment.
      const double mpeg_rate = nearest_mpeg_frame_rate(plan_.output_fps);
      if (mpeg_rate != plan_.output_fps) {
        log::info(kTarget, "[Video Pipeline] MPEG frame rate {} changed to {}, the nearest rate MPEG-2 carries",
                  rate_text(plan_.output_fps), rate_text(mpeg_rate));
        plan_.output_fps = mpeg_rate;
      }
      break;
    }
  }
  return {};
}

Result<FrameFinish> ConversionRun::settle_finish() const {
  FrameFinish finish;
  finish.render_width = plan_.render.width;
  finish.render_height = plan_.render.height;
  finish.encode_width = even_side(plan_.render.width);
  finish.encode_height = even_side(plan_.render.height);
  if (!keeps_alpha(settings_) && settings_.background_color) {
    finish.background = parse_hex_color(*settings_.background_color);
  }
  finish.crop =
      scale_crop_rect(settings_.crop, plan_.header.width, plan_.header.height, plan_.render.width, plan_.render.height);
  if (finish.crop) {
    log::info(kTarget, "[Video Pipeline] Encode size {}x{} (render {}x{}, crop={} → scaled to fill)",
              finish.encode_width, finish.encode_height, plan_.render.width, plan_.render.height,
              crop_debug_text(finish.crop));
  }
  if (settings_.watermark) {
    auto overlay = prepare_image_watermark(*settings_.watermark, finish.encode_width, finish.encode_height);
    if (!overlay) return std::unexpected(overlay.error());
    finish.image_overlay = std::move(*overlay);
  }
  if (const auto& text = settings_.text_watermark; text && !trim_white_space(text->text).empty()) {
    auto overlay = render_text_watermark(*text, finish.encode_width, finish.encode_height);
    if (!overlay) return std::unexpected(overlay.error());
    finish.text_overlay = std::move(*overlay);
  }
  return finish;
}

EncoderConfig ConversionRun::encoder_config(const FrameFinish& finish, const OwnedPath& wav) const {
  EncoderConfig config;
  config.duration_secs = plan_.range.count() / plan_.source_fps;
  config.output_path = plan_.output;
  if (!wav.path().empty()) config.audio_path = wav.path();
  config.input_fps = plan_.source_fps;
  config.output_fps = plan_.output_fps;
  config.audio_start_secs = sound_start_secs();
  config.width = finish.encode_width;
  config.height = finish.encode_height;
  config.alpha = keeps_alpha(settings_);
  config.format = settings_.output_format;
  config.quality = settings_.quality;
  return config;
}

void ConversionRun::log_start() const {
  log::info(kTarget, "[Video Pipeline] Starting: {}x{}, frames {}-{}, codec={}", plan_.render.width,
            plan_.render.height, plan_.range.start, plan_.range.end, codec_log_name(settings_));
}

Result<Path> ConversionRun::run(std::vector<std::uint8_t> movie) {
  control_.set_state(RunState::Running);
  control_.progress.exchange(0);
  control_.current_frame.exchange(0);
  if (control_.cancel_requested()) return std::unexpected(cancelled());

  KESTREL_TRY(settle_plan(movie));
  const FormatTraits& traits = format_traits(settings_.output_format);

  // Video, GIF and MP3 cannot be made without FFmpeg: say so before anything else needs it,
  // instead of failing in whichever step first tries to start it. The WAV and the image
  // sequences are written without it where the movie allows.
  if (traits.needs_ffmpeg) {
    if (auto found = locate_ffmpeg(app_); !found) return std::unexpected(found.error());
  }
  // Every audio-only row names its file (the table's check).
  if (traits.kind == OutputKind::Audio) {
    return export_audio_only(control_, movie, plan_.output, plan_.folder, *traits.audio_file, app_, reporter_);
  }
  services_ = with_stage_background(std::move(services_), settings_);
  auto result = traits.kind == OutputKind::ImageSequence ? sequence_road(movie) : video_road(std::move(movie));
  if (!result) return result;
  control_.set_state(RunState::Completed);
  control_.progress.exchange(100);
  return result;
}

// The images go into a temporary folder beside the final one ("_temp_output_{uuid}"), which takes
// the final name (or the next free one) only when every frame is written: a cancelled or failed
// export leaves no folder that looks finished.
Result<Path> ConversionRun::sequence_road(std::span<const std::uint8_t> movie) {
  log_sound_skipped();
  if (control_.cancel_requested()) return std::unexpected(cancelled());
  log_start();
  auto finish = settle_finish();
  if (!finish) return std::unexpected(finish.error());
  EncoderConfig config = encoder_config(*finish, OwnedPath{});
  auto folder = image_sequence_folder(plan_.folder, output_path_, stem_, settings_.output_format);
  if (!folder) return std::unexpected(folder.error());
  platform::StagedOutput staged(*folder, platform::StagedOutput::Kind::Folder);
  if (auto made = create_image_sequence_folder(staged.temp_path()); !made) return std::unexpected(made.error());
  config.output_path = staged.temp_path();
  auto written =
      export_image_sequence(control_, movie, config, plan_.range, *finish, staged.temp_path(), reporter_, services_);
  if (!written) return std::unexpected(failure_or_cancel(control_, written.error()));
  if (control_.cancel_requested()) return std::unexpected(cancelled());
  auto committed = name_image_sequence_folder(staged);
  if (!committed) return std::unexpected(committed.error());
  if (control_.cancel_requested()) {
    remove_output(*committed);
    return std::unexpected(cancelled());
  }
  return *committed;
}

// Video and GIF. The render thread starts first: the engine loads, and the first frames fill the
// queue while the sound is extracted and FFmpeg starts, instead of after. Every way out joins the
// render thread (its owner closes the queue first) and removes the temporary WAV.
Result<Path> ConversionRun::video_road(std::vector<std::uint8_t> movie) {
  const bool with_sound = format_traits(settings_.output_format).has_sound;
  if (!with_sound) log_sound_skipped();
  if (control_.cancel_requested()) return std::unexpected(cancelled());

  auto shared_movie = std::make_shared<const std::vector<std::uint8_t>>(std::move(movie));
  auto renderer = start_render_thread(shared_movie);
  if (!renderer) return std::unexpected(renderer.error());
  OwnedPath wav;
  if (with_sound) {
    auto extracted = sound_for_video(**renderer, *shared_movie);
    if (!extracted) return std::unexpected(extracted.error());
    wav = std::move(*extracted);
  }
  if (control_.cancel_requested()) return std::unexpected(cancelled());

  log_start();
  auto finish = settle_finish();
  if (!finish) return std::unexpected(finish.error());
  // FFmpeg writes under a temporary name beside the output; every ending but success removes it.
  platform::StagedOutput staged(plan_.output);
  EncoderConfig config = encoder_config(*finish, wav);
  config.output_path = staged.temp_path();
  return run_video(**renderer, *finish, config, staged, wav);
}

// Creates the queue and starts the render thread; a thread the system refuses ends the run.
Result<std::unique_ptr<RenderThread>> ConversionRun::start_render_thread(
    std::shared_ptr<const std::vector<std::uint8_t>> movie) {
  const std::uint32_t width = even_side(plan_.render.width);
  const std::uint32_t height = even_side(plan_.render.height);
  const std::size_t capacity = frame_queue_capacity(width, height);
  log::info(kTarget, "[Video Pipeline] Frame queue capacity={} for {}x{}", capacity, width, height);
  RenderThreadContext context;
  context.movie = std::move(movie);
  context.control = shared_control_;
  context.make_engine = services_.make_engine;
  context.render_width = plan_.render.width;
  context.render_height = plan_.render.height;
  context.start_frame = plan_.range.start;
  context.end_frame = plan_.range.end;
  context.frame_count = plan_.range.count();
  return RenderThread::start(capacity, std::move(context));
}

// The sound of a video output, extracted while the render thread loads and renders; a cancel
// meanwhile fails as the cancel.
Result<OwnedPath> ConversionRun::sound_for_video(RenderThread& renderer, std::span<const std::uint8_t> movie) {
  // The extraction decompresses the movie again; for a large body, waiting for the load to end
  // keeps the two decompressed bodies from being held at once. A small one is extracted while
  // the engine loads, so that FFmpeg starts that much sooner.
  if (declared_length(movie) > kConcurrentExtractionLimit && !renderer.wait_loaded(control_)) {
    return std::unexpected(cancelled());
  }
  auto extracted = extract_sound(movie, plan_.folder, app_, control_.cancel, plan_.range.end);
  // A cancel kills a running extraction; its failure is then the cancel.
  if (control_.cancel_requested()) return std::unexpected(cancelled());
  return extracted;
}

// The consuming half of a video run, with the render thread already running.
Result<Path> ConversionRun::run_video(RenderThread& renderer, const FrameFinish& finish, const EncoderConfig& config,
                                      platform::StagedOutput& staged, const OwnedPath& wav) {
  if (!services_.make_sink) return std::unexpected(AppError::pipeline("No frame sink available"));
  auto made = services_.make_sink(config, app_);
  if (!made) return std::unexpected(made.error());
  SinkEnd sink(std::move(*made));
  log::info(kTarget, "[Video Pipeline] Encoder initialized, waiting for frames...");
  // A cancel kills a stalled encoder, so a write blocked on it returns.
  CancelWatch watch(shared_control_, [&sink] { sink->interrupt(); });

  const FrameTally tally = write_frames(renderer, sink, finish);
  KESTREL_TRY(render_outcome(renderer));
  const std::uint32_t count = plan_.range.count();
  if (tally.written != count) {
    log::warn(kTarget, "[Video Pipeline] Frame count mismatch: encoded {} of {}", tally.written, count);
  }
  if (tally.cancelled) return std::unexpected(cancelled());
  if (tally.write_error) return std::unexpected(*tally.write_error);
  return finish_output(sink, staged, wav);
}

// Takes the frames from the queue into the sink until the queue ends, a write fails or the run is
// cancelled; then closes the queue, and gives the output up on a cancel.
FrameTally ConversionRun::write_frames(RenderThread& renderer, SinkEnd& sink, const FrameFinish& finish) {
  ChannelReceiver<RenderedFrame>& receiver = renderer.frames();
  const std::uint32_t count = plan_.range.count();
  FrameTally tally;
  while (auto frame = receiver.receive()) {
    // A paused run sends nothing more to FFmpeg: frames already queued wait with the render
    // thread, so neither the output nor the progress moves until the run resumes.
    if (!wait_out_pause(control_)) {
      tally.cancelled = true;
      break;
    }
    finish.apply(frame->rgba);
    if (auto ok = sink->write_frame(std::as_bytes(std::span(frame->rgba)), frame->frame_index); !ok) {
      log::error(kTarget, "[Video Pipeline] Failed to write frame {}: {}", frame->frame_index, ok.error());
      tally.write_error = ok.error();
      break;
    }
    ++tally.written;
    control_.progress.exchange(progress_percent(tally.written, count));
    reporter_.report(tally.written, count);
    if (control_.cancel_requested()) {
      tally.cancelled = true;
      break;
    }
  }
  // Nor is a paused run finished: it completes only once resumed.
  if (!tally.cancelled && !tally.write_error && !wait_out_pause(control_)) tally.cancelled = true;
  log::info(kTarget, "Encoding: {} frames written to FFmpeg (expected {})", tally.written, count);
  receiver.close();
  if (tally.cancelled || control_.cancel_requested()) {
    log::info(kTarget, "[Video Pipeline] Cancelled by user after {} frames", tally.written);
    sink.abort();
    tally.cancelled = true;
  }
  return tally;
}

// Joins the render thread and answers its outcome: its failure, or the exception that ended it,
// fails the run (and the sink's guard then gives the output up).
Status ConversionRun::render_outcome(RenderThread& renderer) {
  renderer.join();
  RenderOutcome outcome = renderer.outcome().get();
  if (const auto& thrown = outcome.thrown) {
    if (thrown->out_of_memory()) {
      log::error(kTarget, "Render thread failed: {}", thrown->text());
      return std::unexpected(AppError::render(thrown->text()));
    }
    log::error(kTarget, "Render thread panicked: {}", thrown->what);
    return std::unexpected(AppError::render("Render thread panicked"));
  }
  const Status& rendered = outcome.status;
  if (!rendered) {
    log::error(kTarget, "Render thread failed: {}", rendered.error());
    return rendered;
  }
  log::info(kTarget, "Render thread completed successfully");
  return {};
}

// Finalises FFmpeg, checks what it wrote and gives the output its name, then writes the sidecar.
Result<Path> ConversionRun::finish_output(SinkEnd& sink, platform::StagedOutput& staged, const OwnedPath& wav) {
  log::info(kTarget, "[Video Pipeline] Finalizing FFmpeg (muxing output)...");
  control_.progress.exchange(99);
  if (auto finished = sink.finish(); !finished) {
    // A cancel that arrives while FFmpeg finalises kills it; that failure is the cancel.
    if (control_.cancel_requested()) return std::unexpected(cancelled());
    return std::unexpected(finished.error());
  }
  auto output = commit_output(staged);
  if (!output) return output;
  const std::optional<Path> sidecar = write_sidecar(wav, *output);
  // A cancel that came while the output took its name or the sidecar was made: a run shown as
  // cancelled leaves no new file.
  if (control_.cancel_requested()) {
    remove_output(*output);
    if (sidecar) remove_output(*sidecar);
    return std::unexpected(cancelled());
  }
  return output;
}

Result<Path> ConversionRun::commit_output(platform::StagedOutput& staged) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(staged.temp_path(), ec);
  if (ec || size == 0) {
    return std::unexpected(
        AppError::encoder(fmt::format("FFmpeg produced empty output file: {}", plan_.output.string())));
  }
  if (control_.cancel_requested()) return std::unexpected(cancelled());
  // Only a complete, checked output takes the final name, and never one that holds a file this
  // run did not write (another job's, another instance's, the user's): the next free name then.
  auto committed = staged.commit_as_new();
  if (!committed) {
    log::error(kTarget, "[Video Pipeline] Could not move the output to {}: {}", plan_.output.string(),
               os_error_text(committed.error()));
    return std::unexpected(AppError::io(committed.error()));
  }
  const Path output = *committed;
  if (output != plan_.output) {
    log::warn(kTarget, "[Video Pipeline] {} is taken; the output is {}", plan_.output.string(), output.string());
  }
  log::info(kTarget, "[Video Pipeline] Output file ready: {} ({} bytes)", output.string(), size);
  log::info(kTarget, "[Video Pipeline] Encoding complete, FFmpeg finalized");
  return output;
}

// The MP3 beside the output when the settings ask for one and the movie has sound: the sound of
// the range, as the output has it.
std::optional<Path> ConversionRun::write_sidecar(const OwnedPath& wav, const Path& output) {
  if (wav.path().empty() || !settings_.export_audio_sidecar) return std::nullopt;
  auto mp3 = write_mp3_sidecar(wav.path(), output, app_, &control_.cancel, sound_start_secs());
  if (!mp3) {
    if (!control_.cancel_requested()) log::warn(kTarget, "[Audio Pipeline] Sidecar MP3 failed: {}", mp3.error());
    return std::nullopt;
  }
  log::info(kTarget, "[Audio Pipeline] Sidecar MP3 written: {}", mp3->string());
  return *mp3;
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
                            const ProgressSink& reporter, const RunServices& services) {
  // The edge of the run on whichever thread calls it (the job manager's worker, a benchmark).
  return at_boundary(
      [&] {
        return ConversionRun(control, file_stem, settings, app_settings, output_path, reporter, services)
            .run(std::move(movie));
      },
      [](const CaughtException& thrown) -> Result<Path> {
        if (thrown.out_of_memory()) {
          log::error(kTarget, "[Video Pipeline] Conversion failed: {}", thrown.text());
        } else {
          log::error(kTarget, "[Video Pipeline] Conversion ended by an exception: {}", thrown.what);
        }
        return std::unexpected(AppError::pipeline(thrown.text()));
      });
}

}  // namespace kestrel
