#include "service/preview.h"

#include "base/exception_boundary.h"
#include "base/file_bytes.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "base/uuid.h"
#include "engine/media/audio.h"
#include "engine/media/process_registry.h"
#include "engine/movie/movie_open.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/pipeline/sound_track.h"
#include "engine/render_engine/swf_render_engine.h"
#include "platform/folders.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kPreview;

// Owned by the preview thread alone.
struct PreviewState {
  std::unique_ptr<RenderEngine> engine;  // none until a load succeeds, and after an unload
  std::uint32_t current_frame = 0;
  std::string movie_id;                 // the id the loaded movie's SwfInfo was answered with
  const PreviewFiles* files = nullptr;  // this instance's; outlives the state
  // The loaded movie's track: being built, or built (its sound file then exists).
  std::unique_ptr<PreviewSoundBuild> sound;
  // Stopped builds whose threads have not yet seen their stop; dropped once they have ended, so
  // that ending one never holds up an answer.
  std::vector<std::unique_ptr<PreviewSoundBuild>> retired;
  std::uint64_t builds = 0;  // numbers each build's part file
  // Set when the service stops: the engine gives up a long load or frame, so the thread can end.
  const std::atomic<bool>* stopping = nullptr;
};

// Ends the loaded movie's sound: its build is stopped (and left to end by itself), its file
// removed.
void cleanup_audio(PreviewState& s) {
  std::error_code ignored;
  if (s.sound) {
    s.sound->stop();
    fs::remove(s.sound->sound(), ignored);
    s.retired.push_back(std::move(s.sound));
  }
  fs::remove(s.files->sound(), ignored);
}

std::uint32_t picture_side(std::uint32_t side, double scale) {
  const double scaled = std::round(static_cast<double>(side) * scale);
  std::uint32_t v = scaled >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::max(scaled, 0.0));
  if (v < 3) v = 2;
  return v & ~1u;
}

Result<PreviewFrame> render_current(PreviewState& s) {
  if (!s.engine) return std::unexpected(AppError::swf_runtime("No SWF loaded for preview"));
  auto rendered = s.engine->render_frame(s.current_frame);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return to_preview_frame(std::move(*rendered));
}

// The movie's track as the conversion makes it, cut at the frame where `seconds` of it have
// played when the movie is longer: the rest of its pictures play on silently, which the log says
// once the track is made.
SoundTrackMaker bounded_track(const SwfHeaderInfo& header, double seconds) {
  const double rate = playing_frame_rate(header.frame_rate);
  const double fit = std::floor(std::max(seconds, 0.0) * rate);
  std::optional<std::uint32_t> end;
  if (fit < header.num_frames) end = static_cast<std::uint32_t>(fit);
  const double movie_seconds = header.num_frames / rate;
  return [end, movie_seconds, rate](MovieBytes movie, const fs::path& wav, const AppSettings& settings,
                                    const std::atomic<bool>* stop) -> Status {
    if (Status made = extract_audio(movie, wav, settings, stop, end); !made) return made;
    if (end) {
      log::warn(kTarget, "[Preview] The movie plays {:.0f} s; its preview sound holds the first {:.0f} s only",
                movie_seconds, *end / rate);
    }
    return {};
  };
}

void start_sound(PreviewState& s, std::vector<std::uint8_t> movie, const SwfHeaderInfo& header, AppSettings settings,
                 const PreviewConfig& config) {
  const fs::path wav = s.files->sound();
  std::error_code ignored;
  fs::create_directories(wav.parent_path(), ignored);
  SoundTrackMaker make = config.make_sound ? config.make_sound : bounded_track(header, config.sound_seconds);
  s.sound = std::make_unique<PreviewSoundBuild>(std::move(movie), s.files->part(++s.builds), wav, std::move(settings),
                                                std::move(make));
}

Result<SwfInfo> load(PreviewState& s, const PreviewConfig& config, const std::string& path) {
  // The previous movie's sound goes first, even when this load then fails.
  cleanup_audio(s);
  // A regular file only: a FIFO or device named here would hold up the thread for good. Only what
  // the movie declares is read, so a huge file is not taken whole.
  auto read = read_movie_file(path, [](std::span<const std::uint8_t>) { return true; });
  if (!read) return std::unexpected(AppError::swf_parse("Failed to read preview file: " + read.error().text()));
  if (read->too_large) return std::unexpected(movie_refused(kFailedToDecompress, *read->too_large));
  std::vector<std::uint8_t>& bytes = read->bytes;
  const auto header = parse_swf_header(bytes);
  if (!header) return std::unexpected(header.error());
  SwfInfo info = build_swf_info(*header, new_uuid_v4(), fs::path(path), bytes.size());

  const std::uint32_t w = header->width;
  const std::uint32_t h = header->height;
  if (w > kPreviewMaxStageSide || h > kPreviewMaxStageSide || std::uint64_t{w} * h * 4 > kPreviewMaxStageBytes) {
    return std::unexpected(AppError::render(fmt::format("Preview render engine failed: stage {}x{} too large", w, h)));
  }
  const AppSettings settings = config.settings ? config.settings() : AppSettings{};
  const RenderEngineFactory make = config.make_engine ? config.make_engine : default_render_engine_factory(settings);
  auto engine = make(w, h);
  if (!engine) return std::unexpected(AppError::render("Preview render engine failed: " + engine.error().display()));
  (*engine)->set_cancel(s.stopping);
  // The new engine is discarded on failure; the previous movie stays viewable.
  if (auto loaded = (*engine)->load_swf(bytes); !loaded) return std::unexpected(loaded.error());
  if (auto prepared = (*engine)->prepare_frame(0); !prepared) return std::unexpected(prepared.error());

  // The track is built beside the thread: the movie's pictures do not wait for it.
  start_sound(s, std::move(bytes), *header, settings, config);
  // Only now does the previous engine go.
  s.engine = std::move(*engine);
  s.current_frame = 0;
  s.movie_id = info.id;
  return info;
}

Result<PreviewFrame> advance(PreviewState& s) {
  if (!s.engine) return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  const std::uint32_t total = s.engine->total_frames();
  if (total == 0) return render_current(s);
  const std::uint64_t next = std::uint64_t{s.current_frame} + 1;
  if (next >= total) {
    s.engine->reset_playback();
    if (auto prepared = s.engine->prepare_frame(0); !prepared) return std::unexpected(prepared.error());
    s.current_frame = 0;
  } else {
    if (auto prepared = s.engine->prepare_frame(static_cast<std::uint32_t>(next)); !prepared)
      return std::unexpected(prepared.error());
    s.current_frame = static_cast<std::uint32_t>(next);
  }
  return render_current(s);
}

Status seek(PreviewState& s, std::uint32_t frame) {
  if (!s.engine) return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  const std::uint32_t total = s.engine->total_frames();
  const std::uint32_t target = std::min(frame, total == 0 ? 0 : total - 1);
  s.engine->reset_playback();
  if (auto prepared = s.engine->prepare_frame(target); !prepared) return prepared;
  s.current_frame = target;
  return {};
}

// Forward targets are prepared from where the preview stands, as playback would reach them (a
// video stream decodes on from its position); earlier ones replay from the start, as a seek does.
Result<PreviewFrame> go_to(PreviewState& s, std::uint32_t frame) {
  const std::uint32_t total = s.engine->total_frames();
  const std::uint32_t target = std::min(frame, total == 0 ? 0 : total - 1);
  if (target != s.current_frame) {
    if (target < s.current_frame) s.engine->reset_playback();
    if (auto prepared = s.engine->prepare_frame(target); !prepared) return std::unexpected(prepared.error());
    s.current_frame = target;
  }
  return render_current(s);
}

Result<PreviewFrame> frame_of(PreviewState& s, const std::string& movie_id, PreviewStep step) {
  if (!s.engine || movie_id != s.movie_id)
    return std::unexpected(AppError::swf_runtime(fmt::format("Preview {} is not loaded", movie_id)));
  switch (step.kind) {
    case PreviewStep::Kind::Next: return advance(s);
    case PreviewStep::Kind::To: return go_to(s, step.frame);
    case PreviewStep::Kind::Current: break;
  }
  return render_current(s);
}

// Answered by the build once its track is done; at once when there is none.
void audio_path(PreviewState& s, ChannelSender<std::optional<std::string>>& reply) {
  if (!s.sound) {
    (void)reply.send(std::nullopt);
    return;
  }
  s.sound->answer_when_done(std::move(reply));
}

void unload(PreviewState& s) {
  cleanup_audio(s);
  s.engine.reset();
  s.current_frame = 0;
  s.movie_id.clear();
}

// The answer of a request whose work threw: the thread goes on serving the next one.
template <class T>
T thrown(std::string_view what) {
  log::error(kTarget, "[Preview] Request ended by an exception: {}", what);
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return std::nullopt;
  } else {
    return std::unexpected(AppError::swf_runtime(fmt::format("Preview request failed: {}", what)));
  }
}

// Runs one request's work and sends its answer, which is dropped when nobody waits any more.
template <class T, class Work>
void answer(ChannelSender<T>& reply, Work&& work) {
  T value = at_boundary(work, [](const CaughtException& caught) { return thrown<T>(caught.what); });
  (void)reply.send(std::move(value));
}

// Work without an answer (an unload): an exception is logged, and the thread goes on.
template <class Work>
void quietly(Work&& work) {
  at_boundary(work, [](const CaughtException& caught) { thrown<std::optional<std::string>>(caught.what); });
}

void preview_thread_main(ChannelReceiver<PreviewRequest> requests, const PreviewConfig& config,
                         const std::atomic<bool>& stopping, const PreviewFiles& files) {
  pthread_setname_np(pthread_self(), "swf-preview");
  // The FFmpeg runs of this thread (the sound preparation) are the preview's: clearing the job
  // list leaves them alone.
  ProcessGroupScope group(ProcessGroup::Preview);
  PreviewState state;
  state.stopping = &stopping;
  state.files = &files;
  namespace rq = preview_request;
  for (;;) {
    auto request = requests.receive();
    std::erase_if(state.retired, [](const auto& build) { return build->finished(); });
    if (!request || stopping.load() || std::holds_alternative<rq::Stop>(*request)) break;
    std::visit(Overloaded{
                   [&](rq::Load& r) { answer(r.reply, [&] { return load(state, config, r.path); }); },
                   [&](rq::GetFrame& r) { answer(r.reply, [&] { return render_current(state); }); },
                   [&](rq::Advance& r) { answer(r.reply, [&] { return advance(state); }); },
                   [&](rq::Seek& r) { answer(r.reply, [&] { return seek(state, r.frame); }); },
                   [&](rq::GetAudioPath& r) { quietly([&] { audio_path(state, r.reply); }); },
                   [&](rq::Frame& r) { answer(r.reply, [&] { return frame_of(state, r.movie_id, r.step); }); },
                   [&](rq::Unload&) { quietly([&] { unload(state); }); },
                   [&](rq::Stop&) {},
               },
               *request);
  }
  // This request and those still queued are dropped unanswered (their senders learn "did not
  // respond"), and senders from now on, waiting ones included, fail at once.
  requests.close();
  quietly([&] { unload(state); });
  // Every build has been told to stop; their threads end here.
  state.retired.clear();
}

// Why a waiting request came back without an answer.
enum class NoAnswer { Unavailable, DidNotRespond };

template <class T, class Request, class... Payload>
std::expected<T, NoAnswer> ask(ChannelSender<PreviewRequest>& requests, Payload... payload) {
  auto [reply, answer] = make_bounded_channel<T>(1);
  if (!requests.send(PreviewRequest(Request{std::move(payload)..., std::move(reply)})))
    return std::unexpected(NoAnswer::Unavailable);
  auto value = answer.receive();
  if (!value) return std::unexpected(NoAnswer::DidNotRespond);
  return std::move(*value);
}

template <class T>
T or_error(std::expected<T, NoAnswer> answer) {
  if (answer) return std::move(*answer);
  return std::unexpected(AppError::swf_runtime(
      answer.error() == NoAnswer::Unavailable ? "Preview thread unavailable" : "Preview thread did not respond"));
}

}  // namespace

fs::path preview_folder() { return platform::local_app_data_dir().value_or(fs::path(".")) / "kestrel" / "preview"; }

RenderSize preview_picture_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = std::max(width, 1u);
  const std::uint32_t h = std::max(height, 1u);
  const std::uint32_t longer = std::max(w, h);
  if (longer <= kPreviewMaxSide) return {w, h};
  const double scale = static_cast<double>(kPreviewMaxSide) / longer;
  return {picture_side(w, scale), picture_side(h, scale)};
}

PreviewFrame to_preview_frame(RenderedFrame rendered) {
  const std::uint32_t sw = rendered.width;
  const std::uint32_t sh = rendered.height;
  const RenderSize target = preview_picture_size(sw, sh);
  PreviewFrame out{target.width, target.height, rendered.frame_index, {}};
  const std::size_t bytes = std::size_t{target.width} * target.height * 4;
  if (target == RenderSize{sw, sh}) {
    out.rgba = std::move(rendered.rgba);
    out.rgba.resize(bytes);
    return out;
  }
  out.rgba.assign(bytes, 0);
  // Source column of each target column, computed once per frame.
  std::vector<std::uint64_t> column(target.width);
  for (std::uint32_t x = 0; x < target.width; ++x) column[x] = std::uint64_t{x} * sw / target.width;
  const std::uint8_t* src = rendered.rgba.data();
  const std::uint64_t src_bytes = rendered.rgba.size();
  std::uint8_t* dst = out.rgba.data();
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const std::uint64_t row = std::uint64_t{y} * sh / target.height * sw;
    for (std::uint32_t x = 0; x < target.width; ++x, dst += 4) {
      const std::uint64_t at = (row + column[x]) * 4;
      if (at + 4 <= src_bytes) std::memcpy(dst, src + at, 4);
    }
  }
  return out;
}

Result<SwfInfo> PreviewService::load(const std::string& path) {
  return or_error(ask<Result<SwfInfo>, preview_request::Load>(requests_, path));
}

Result<PreviewFrame> PreviewService::get_frame() {
  return or_error(ask<Result<PreviewFrame>, preview_request::GetFrame>(requests_));
}

Result<PreviewFrame> PreviewService::advance() {
  return or_error(ask<Result<PreviewFrame>, preview_request::Advance>(requests_));
}

Status PreviewService::seek(std::uint32_t frame) {
  return or_error(ask<Status, preview_request::Seek>(requests_, frame));
}

Result<PreviewFrame> PreviewService::frame(const std::string& movie_id, PreviewStep step) {
  return or_error(ask<Result<PreviewFrame>, preview_request::Frame>(requests_, movie_id, step));
}

std::optional<std::string> PreviewService::audio_path() {
  auto answer = ask<std::optional<std::string>, preview_request::GetAudioPath>(requests_);
  return answer ? std::move(*answer) : std::nullopt;
}

void PreviewService::unload() { (void)requests_.send(PreviewRequest(preview_request::Unload{})); }

PreviewThread::PreviewThread(PreviewConfig config) : files_(std::make_shared<const PreviewFiles>(preview_folder())) {
  auto [requests, receiver] = make_bounded_channel<PreviewRequest>(8);
  try {
    thread_ = std::thread(
        [receiver = std::move(receiver), config = std::move(config), stopping = stopping_, files = files_]() mutable {
          preview_thread_main(std::move(receiver), config, *stopping, *files);
        });
  } catch (const std::system_error& e) {
    log::error(kTarget, "[Preview] Thread not started: {}", e.what());
    return;  // the receiver went with the lambda, so the handles fail as "unavailable"
  }
  control_ = PreviewService(std::move(requests));
}

void PreviewThread::shutdown() {
  if (!thread_.joinable()) return;
  stopping_->store(true);
  // Wakes a thread waiting for work; fails at once when the thread has already closed its channel.
  (void)control_.requests_.send(PreviewRequest(preview_request::Stop{}));
  thread_.join();
  control_ = PreviewService();
}

}  // namespace kestrel
