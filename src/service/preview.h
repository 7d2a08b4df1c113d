#pragma once
// The preview service: one thread, "swf-preview", that owns a render engine of its own, holds at
// most one movie and answers requests for its frames and its sound, one at a time in arrival
// order. Requests travel on a bounded channel of 8; each waiting request carries a reply channel
// of 1 made for it alone, so the thread never waits for a reader.
//
//   PreviewThread thread;                        // started once, at start-up
//   PreviewService preview = thread.service();   // a handle; clone() it for other threads
//   auto info = preview.load("movie.swf");        // blocks until the thread answers
//   auto frame = preview.advance();
//
// Loading a movie also starts building its sound track (its first half hour at most) into this
// instance's sound file in the preview folder (PreviewFiles), which the page plays while it
// steps through the frames. The load
// answers once the movie's first picture can be drawn; the track is built beside the thread, and
// a request for the sound path is answered when it is done. A new load, an unload and the
// thread's stop end a build still under way. Every picture handed out is at most 1280 pixels on
// its longer side. A load never replaces the movie shown until the new one is completely ready.

#include "base/bounded_channel.h"
#include "engine/render_engine/render_engine.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "model/job.h"
#include "model/swf_info.h"
#include "service/preview_sound.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace kestrel {

// Longest side of a handed-out picture.
inline constexpr std::uint32_t kPreviewMaxSide = 1280;
// Largest stage a movie may have for the preview to render it: each side, and its RGBA bytes.
// A crafted header can claim any size up to 2^32 twips; nothing is allocated for it before this.
inline constexpr std::uint32_t kPreviewMaxStageSide = 8192;
inline constexpr std::uint64_t kPreviewMaxStageBytes = 256ull << 20;

// The most of a movie's track its preview sound holds: 30 minutes, 330 MiB of 48 kHz stereo. The
// sound file is written whole before it plays, so a long movie (20 000 frames at 1 fps would be
// 3.7 GiB) has only its first half hour heard in the preview, and the pictures play on silently
// after it.
inline constexpr double kPreviewSoundSeconds = 30 * 60;

// kestrel/preview in the local application-data folder ("." when unknown): the folder of every
// instance's preview sound, and the only one whose files the page may load.
std::filesystem::path preview_folder();

// The picture size for a rendered frame of width × height: unchanged when both sides are at most
// 1280 (0 counting as 1), else scaled so the longer side is 1280, each side rounded to nearest,
// at least 2 and even.
RenderSize preview_picture_size(std::uint32_t width, std::uint32_t height);
// The handed-out picture of a rendered frame: its pixels moved unchanged when the picture size is
// the rendered size, else sampled by nearest neighbour (pixels missing from a short buffer stay
// transparent black).
PreviewFrame to_preview_frame(RenderedFrame rendered);

// Which picture a frame request asks for.
struct PreviewStep {
  enum class Kind : std::uint8_t {
    Current,  // the frame the preview stands on
    Next,     // one frame on, from the last frame back to frame 0 (as Advance)
    To,       // `frame` (clamped to the last one): stepped forward to, or replayed from the start
  };
  Kind kind = Kind::Current;
  std::uint32_t frame = 0;
};

// The requests the thread serves. The waiting ones carry the sending end of their reply channel.
namespace preview_request {
struct Load {
  std::string path;
  ChannelSender<Result<SwfInfo>> reply;
};
struct GetFrame {
  ChannelSender<Result<PreviewFrame>> reply;
};
struct Advance {
  ChannelSender<Result<PreviewFrame>> reply;
};
struct Seek {
  std::uint32_t frame = 0;
  ChannelSender<Status> reply;
};
struct GetAudioPath {
  ChannelSender<std::optional<std::string>> reply;
};
// A picture of the movie loaded under `movie_id` (the id of its load's SwfInfo) only: a request
// made for an earlier movie fails instead of moving or showing the one loaded since.
struct Frame {
  std::string movie_id;
  PreviewStep step;
  ChannelSender<Result<PreviewFrame>> reply;
};
struct Unload {};
// Sent by PreviewThread::shutdown alone, to wake the thread: it cleans up and closes its channel.
struct Stop {};
}  // namespace preview_request

using PreviewRequest =
    std::variant<preview_request::Load, preview_request::GetFrame, preview_request::Advance, preview_request::Seek,
                 preview_request::GetAudioPath, preview_request::Frame, preview_request::Unload, preview_request::Stop>;

// What the preview thread is built with.
struct PreviewConfig {
  // Builds the engine of each load for the stage size; empty: the program's render engine.
  RenderEngineFactory make_engine;
  // The settings through which FFmpeg is found (sound extraction, the engine's stream decoder),
  // read at each load; empty: the defaults.
  std::function<AppSettings()> settings;
  // Builds a loaded movie's sound track; empty: the movie's track as the conversion makes it, up
  // to `sound_seconds`.
  SoundTrackMaker make_sound;
  double sound_seconds = kPreviewSoundSeconds;
};

// A handle of the preview thread: the sending end of its request channel. The waiting operations
// block the calling thread without a time-out until the thread answers. When the thread is gone
// they fail with AppError::SwfRuntime "Preview thread unavailable"; when it dropped the request
// unanswered, with "Preview thread did not respond".
class PreviewService {
 public:
  // A handle with no thread behind it: every request fails as "unavailable".
  PreviewService() = default;
  PreviewService(PreviewService&&) noexcept = default;
  PreviewService& operator=(PreviewService&&) noexcept = default;

  // Another handle of the same thread, for use on another thread.
  PreviewService clone() const { return PreviewService(requests_.clone()); }

  Result<SwfInfo> load(const std::string& path);
  Result<PreviewFrame> get_frame();
  Result<PreviewFrame> advance();
  Status seek(std::uint32_t frame);
  // The picture `step` asks for, of the movie whose load answered the id `movie_id`; fails with
  // AppError::SwfRuntime "Preview <id> is not loaded" when another movie (or none) is loaded.
  Result<PreviewFrame> frame(const std::string& movie_id, PreviewStep step);
  // The sound file of the loaded movie once its track is built and the file exists; none on
  // every failure, for a movie without usable sound, and when a load or unload ends the build.
  std::optional<std::string> audio_path();
  // Drops the movie and its sound; does not wait for the thread (a failed send is ignored).
  void unload();

 private:
  friend class PreviewThread;
  explicit PreviewService(ChannelSender<PreviewRequest> requests) : requests_(std::move(requests)) {}

  ChannelSender<PreviewRequest> requests_;
};

// The preview thread itself: started on construction, stopped and joined on destruction. One per
// application, kept in its state.
class PreviewThread {
 public:
  // Starts the thread; running() tells whether that worked.
  explicit PreviewThread(PreviewConfig config = {});
  ~PreviewThread() { shutdown(); }
  PreviewThread(const PreviewThread&) = delete;
  PreviewThread& operator=(const PreviewThread&) = delete;

  bool running() const { return thread_.joinable(); }
  // This instance's sound file, where a loaded movie's track is put once it is built.
  std::filesystem::path sound_file() const { return files_->sound(); }
  // A new handle of this thread (one that fails as "unavailable" when it is not running).
  PreviewService service() const { return control_.clone(); }

  // Stops the thread once the request it is serving is done: the movie's sound file is removed
  // and the engine dropped; requests still queued are answered "did not respond", later ones
  // (and senders waiting for room) "unavailable". Returns once the thread has ended. Safe to call
  // twice.
  void shutdown();

 private:
  // This instance's files; the thread holds them too, so they go after its last build.
  std::shared_ptr<const PreviewFiles> files_;
  PreviewService control_;  // the handle that sends the stop
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace kestrel
