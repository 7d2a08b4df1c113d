#pragma once
// Whether an output FFmpeg wrote is whole. FFmpeg reports a failed write of its output (a full
// disk while it writes the trailer) only in its standard error and may still exit 0, and a file
// cut by such a failure can still decode its first frame; so a finished output is also counted
// through, without decoding, and must hold what was sent to it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_error.h"

namespace kestrel {

// The failure of FFmpeg's output writing that its standard error reports ("Error writing
// trailer of x.mkv: No space left on device"), as a message that starts with the cause:
// "No space left on device: FFmpeg could not write the output (Error writing trailer of …)".
// Nothing when the text reports no write failure.
std::optional<std::string> ffmpeg_write_failure(std::string_view stderr_text);

// What a stream copy of an output's first video (or audio) stream counts.
struct MediaCount {
  std::uint64_t frames = 0;  // packets of the stream: frames for video
  double seconds = 0;        // the last packet's time
};

enum class StreamKind { Video, Audio };

// Reads the whole output through FFmpeg without decoding it. A set `stop` kills that FFmpeg
// (the answer is then the cancel error); the run is registered, so the program's close kills it
// too.
Result<MediaCount> count_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                               StreamKind kind, const std::atomic<bool>* stop);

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
