#pragma once
// Whether an output FFmpeg wrote is whole. FFmpeg reports a failed write of its output (a full
// disk while it writes the trailer) only in its standard error and may still exit 0, and a file
// cut by such a failure can still decode its first frame; so a finished output is also counted
// through, without decoding, and must hold what was sent to it.

#include "engine/media/process_registry.h"
#include "model/app_error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// The failure of FFmpeg's output writing that its standard error reports ("Error writing
// trailer of x.mkv: No space left on device"), as a message that starts with the cause:
// "No space left on device: FFmpeg could not write the output (Error writing trailer of …)",
// `output` naming what was written. Nothing when the text reports no write failure.
std::optional<std::string> ffmpeg_write_failure(std::string_view stderr_text, std::string_view output = "the output");

// What a stream copy of an output's first video (or audio) stream counts.
struct MediaCount {
  std::uint64_t frames = 0;  // packets of the stream: frames for video
  double seconds = 0;        // the last packet's time
};

enum class StreamKind { Video, Audio };

// Reads the whole output through FFmpeg without decoding it. A set `stop` kills that FFmpeg
// (the answer is then the cancel error); the run is registered, so the program's close kills it
// too.
Result<MediaCount> count_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& file, StreamKind kind,
                               const std::atomic<bool>* stop);

// The two FFmpeg runs that check a video output once it is finished: its first video frame
// decodes, and a count of its whole video stream without decoding. Most of either run's time is
// FFmpeg's own start (loading its libraries), so both are started before the output is finished,
// each reading its input from a one-entry concat list on its standard input: they load while the
// encoder finalises, and open the output only once the first of decode_first_frame and
// count_frames names it to them. An output whose name a list cannot hold (a line break in it) is
// read directly, both runs started then. Both runs are registered; dropping the check kills them.
class VideoOutputCheck {
 public:
  VideoOutputCheck(std::filesystem::path ffmpeg, std::filesystem::path file);
  VideoOutputCheck(VideoOutputCheck&&) noexcept = default;
  VideoOutputCheck& operator=(VideoOutputCheck&&) noexcept = default;
  ~VideoOutputCheck();

  // The first frame's decode: how that FFmpeg ended, with its standard error. A set `stop` kills
  // it (the output is then `stopped`).
  SysResult<platform::Output> decode_first_frame(const std::atomic<bool>* stop);
  // The count of the whole video stream.
  Result<MediaCount> count_frames(const std::atomic<bool>* stop);

 private:
  // Once, on the first of the two calls: hands each listed run the output's name, or starts the
  // runs that read the output directly.
  void release_input();

  std::filesystem::path ffmpeg_;
  std::filesystem::path file_;
  std::optional<std::string> list_;  // the concat list naming the file; none: read directly
  bool released_ = false;
  std::optional<SysResult<RegisteredRun>> decode_;
  std::optional<SysResult<RegisteredRun>> count_;
};

// True when an output that FFmpeg made from `sent` frames at `input_fps`, written at
// `output_fps`, holds as many frames as that gives: all of them at one rate; at a lower output
// rate (where FFmpeg drops frames) all but one of its share.
bool holds_sent_frames(std::uint64_t counted, std::uint64_t sent, double input_fps, double output_fps);

// The length of a PCM WAV file's sound, from its "fmt " byte rate and its "data" size; nothing
// when the file cannot be read as one.
std::optional<double> wav_seconds(const std::filesystem::path& wav);

// The sound output holds the sound sent to it (within 0.2 s, encoder padding included).
bool holds_sent_sound(double counted_seconds, double sent_seconds);

}  // namespace kestrel
